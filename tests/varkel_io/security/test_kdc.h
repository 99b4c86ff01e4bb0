// A private Kerberos realm for a test: the Debian KDC on 127.0.0.1 on a
// free port, its database, configuration and keytabs in the test's folder
// (KRB5_CONFIG and KRB5_KDC_PROFILE name the folder's files), principals
// made with kadmin.local, and kinit into a private credential cache.
// start() answers false with the reason when a program is missing, so the
// test can skip; any other failure is the test's.
#ifndef TESTS_VARKEL_IO_SECURITY_TEST_KDC_H
#define TESTS_VARKEL_IO_SECURITY_TEST_KDC_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

struct TestKdc {
    static constexpr const char* kRealm = "VARKEL.TEST";
    std::string dir;
    int port = 0;
    pid_t pid = -1;

    std::string path(const std::string& name) const { return dir + "/" + name; }

    static bool installed(std::string& missing) {
        for (const char* program :
             {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local", "/usr/bin/kinit"}) {
            if (access(program, X_OK) != 0) {
                missing = program;
                return false;
            }
        }
        return true;
    }

    bool run(const std::string& command) const {
        std::string line = "cd '" + dir + "' && " + command + " >>krb5-setup.log 2>&1";
        return std::system(line.c_str()) == 0;
    }
    bool kadmin(const std::string& query) const { return run("/usr/sbin/kadmin.local -q '" + query + "'"); }

    static int free_port() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int found = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            found = ntohs(address.sin_port);
        close(fd);
        return found;
    }

    bool port_open() const {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool open = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        return open;
    }

    static constexpr int kStartAttempts = 20;

    // krb5.conf and kdc.conf for a newly chosen free port.
    bool write_configuration() {
        port = free_port();
        if (port == 0) return false;
        std::string p = std::to_string(port);
        std::ofstream(path("krb5.conf")) << "[libdefaults]\n default_realm = " << kRealm
                                         << "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                                            " rdns = false\n dns_canonicalize_hostname = false\n"
                                            " udp_preference_limit = 1\n"
                                            "[realms]\n "
                                         << kRealm << " = {\n  kdc = 127.0.0.1:" << p << "\n }\n";
        std::string listen = "127.0.0.1:" + p;
        std::ofstream(path("kdc.conf")) << "[kdcdefaults]\n kdc_listen = " << listen << "\n kdc_tcp_listen = " << listen
                                        << "\n[realms]\n " << kRealm << " = {\n  database_name = " << path("principal")
                                        << "\n  key_stash_file = " << path("stash")
                                        << "\n  acl_file = " << path("kadm5.acl") << "\n  kdc_listen = " << listen
                                        << "\n  kdc_tcp_listen = " << listen
                                        << "\n }\n[logging]\n kdc = FILE:" << path("kdc.log") << "\n";
        std::ofstream(path("kadm5.acl")) << "";
        return true;
    }

    // The KDC logs this once its sockets are bound; a connect alone could
    // reach another process that took the port.
    bool serving() const {
        std::ifstream log(path("kdc.log"));
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        return text.find("krb5kdc[" + std::to_string(pid) + "](info): commencing operation") != std::string::npos;
    }

    // One start on the configured port: true once it serves; false with
    // pid -1 when the KDC exited (its port was taken), false with the child
    // still running when it never came up.
    bool start_once() {
        pid = fork();
        if (pid == 0) {
            std::string log = path("krb5kdc.out");
            freopen(log.c_str(), "a", stdout);
            freopen(log.c_str(), "a", stderr);
            execl("/usr/sbin/krb5kdc", "krb5kdc", "-n", "-r", kRealm, static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid < 0) return false;
        // Generous: a loaded machine may take seconds to start it.
        for (int i = 0; i < 6000; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            if (serving() && port_open()) return true;
            usleep(10000);
        }
        return false;
    }

    // The folder, the realm's files and database; the KDC is not running.
    bool create(const std::string& folder) {
        dir = folder;
        if (!write_configuration()) return false;
        setenv("KRB5_CONFIG", path("krb5.conf").c_str(), 1);
        setenv("KRB5_KDC_PROFILE", path("kdc.conf").c_str(), 1);
        // Each run decodes fresh requests; no replay file outside the folder.
        setenv("KRB5RCACHETYPE", "none", 1);
        return run("/usr/sbin/kdb5_util create -s -r " + std::string(kRealm) + " -P varkel-master-key");
    }

    // Starts the KDC in the foreground of a child and waits until it serves.
    // The port was free when chosen, but another process may bind it before
    // the KDC does; the KDC then exits, and the realm moves to a new port.
    bool start() {
        for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
            if (start_once()) return true;
            if (pid > 0 || !write_configuration()) return false;
        }
        return false;
    }

    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }

    ~TestKdc() { stop(); }
};

#endif
