// Throwaway certificates made with the openssl command in a test's folder:
// a trusted authority with a server and a client certificate, a second
// authority nobody trusts with a client certificate of its own, and a
// server certificate of the trusted authority that expired long ago.
// Keys are RSA 2048 with SHA-256 signatures, so the system's TLS security
// level accepts them.
#ifndef TESTS_VARKEL_IO_SECURITY_TEST_PKI_H
#define TESTS_VARKEL_IO_SECURITY_TEST_PKI_H

#include <cstdlib>
#include <fstream>
#include <string>

struct TestPki {
    std::string dir;

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Runs a command in the folder; false when it fails.
    bool run(const std::string& command) const {
        std::string line = "cd '" + dir + "' && " + command + " >>openssl.log 2>&1";
        return std::system(line.c_str()) == 0;
    }

    bool make_authority(const std::string& name, const std::string& subject) const {
        return run("openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 3 -keyout " + name + ".key -out " + name +
                   ".pem -subj '" + subject + "'");
    }
    bool make_signed(const std::string& name, const std::string& subject, const std::string& authority) const {
        return run("openssl req -newkey rsa:2048 -sha256 -nodes -keyout " + name + ".key -out " + name +
                   ".csr -subj '" + subject + "'") &&
               run("openssl x509 -req -sha256 -days 3 -in " + name + ".csr -CA " + authority + ".pem -CAkey " +
                   authority + ".key -CAcreateserial -out " + name + ".pem");
    }
    // Valid for one day in 2020: the only way the command signs outside now.
    bool make_expired(const std::string& name, const std::string& subject, const std::string& authority) const {
        std::ofstream(path("ca.cnf")) << "[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\n"
                                         "new_certs_dir = .\nserial = serial\ndefault_md = sha256\n"
                                         "policy = any\n[any]\ncommonName = supplied\n";
        std::ofstream(path("index.txt")).flush();
        std::ofstream(path("serial")) << "1000\n";
        return run("openssl req -newkey rsa:2048 -sha256 -nodes -keyout " + name + ".key -out " + name +
                   ".csr -subj '" + subject + "'") &&
               run("openssl ca -config ca.cnf -batch -notext -cert " + authority + ".pem -keyfile " + authority +
                   ".key -in " + name + ".csr -out " + name +
                   ".pem -startdate 20200101000000Z -enddate 20200102000000Z");
    }

    // Everything, or false with the command's output in openssl.log.
    bool make_all() const {
        return make_authority("ca", "/O=Varkel Test/CN=Varkel Test CA") &&
               make_signed("server", "/O=Varkel Test/CN=server.varkel.test", "ca") &&
               make_signed("client", "/O=Varkel Test/CN=alice", "ca") &&
               make_authority("otherca", "/O=Elsewhere/CN=Untrusted CA") &&
               make_signed("stranger", "/O=Elsewhere/CN=mallory", "otherca") &&
               make_expired("expired", "/CN=old.varkel.test", "ca");
    }
};

#endif
