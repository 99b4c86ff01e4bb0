// The broker's reconnect records and their file: one line per broker id
// handed out, "peer-ip brxid cookie", appended as ids are handed out and
// rewritten when records expire, so a restarted broker gives a returning
// target its old id.
//
// A file that cannot be opened leaves the broker without persistence (the
// records stay in memory); it never ends the process.  The file is created
// with mode 0600, since it holds the targets' reconnect cookies.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "brx/brx_server.h"
#include "platform/clock_seam.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/log/rotate_file.h"
#include "varkel_utils/log/safe_open.h"

namespace {

// Opens (creating it when `create`) the file for reading and writing.
FILE* open_for_update(const std::string& path, bool create) {
    if (create) {
        if (FILE* fp = safe_fcreate_new(path.c_str(), "w+", 0600)) return fp;
    }
    return safe_fopen_existing(path.c_str(), "r+");
}

}  // namespace

bool BRXServer::open_record_file(bool only_if_exists) {
    if (m_reconnect_fp) return true;
    if (m_reconnect_fname.empty()) return false;
    m_reconnect_fp = open_for_update(m_reconnect_fname, !only_if_exists);
    if (m_reconnect_fp) return true;
    if (only_if_exists && errno == ENOENT) return false;
    dprintf(D_ALWAYS, "BRX: Failed to open %s: %s; going on without saving reconnect records.\n",
            m_reconnect_fname.c_str(), strerror(errno));
    return false;
}

void BRXServer::close_record_file() {
    if (m_reconnect_fp) fclose(m_reconnect_fp);
    m_reconnect_fp = nullptr;
}

bool BRXServer::write_record_line(FILE* file, const ReconnectRecord& record) {
    return fprintf(file, "%s %lu %lu\n", record.peer_ip.empty() ? "-" : record.peer_ip.c_str(),
                   static_cast<unsigned long>(record.brxid), static_cast<unsigned long>(record.cookie)) > 0;
}

bool BRXServer::save_reconnect_record(const ReconnectRecord& record) {
    if (!open_record_file(false)) return false;
    if (fseek(m_reconnect_fp, 0, SEEK_END) != 0) {
        dprintf(D_ALWAYS, "BRX: failed to seek to end of %s: %s\n", m_reconnect_fname.c_str(), strerror(errno));
        return false;
    }
    if (!write_record_line(m_reconnect_fp, record)) {
        dprintf(D_ALWAYS, "BRX: failed to write reconnect info in %s: %s\n", m_reconnect_fname.c_str(),
                strerror(errno));
        return false;
    }
    return true;
}

void BRXServer::load_reconnect_records() {
    if (!open_record_file(true)) return;
    rewind(m_reconnect_fp);
    // Whole lines: one longer than any record is invalid as a whole, and its
    // tail is never read as a record of its own.
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    unsigned long line_no = 0;
    while ((length = getline(&line, &capacity, m_reconnect_fp)) != -1) {
        ++line_no;
        char ip[128], id_text[128], cookie_text[128];
        uint32_t brxid = 0, cookie = 0;
        if (length >= 128 || sscanf(line, "%127s %127s %127s", ip, id_text, cookie_text) != 3 ||
            !parse_brx_id(brxid, id_text) || !parse_brx_id(cookie, cookie_text)) {
            dprintf(D_ALWAYS, "BRX: ERROR: line %lu is invalid in %s.\n", line_no, m_reconnect_fname.c_str());
            continue;
        }
        if (brxid > m_next_brxid) m_next_brxid = brxid + 1;
        ReconnectRecord& record = new_reconnect_record(brxid, ip);
        record.cookie = cookie;
    }
    free(line);
    // Room for ids handed out after the last line reached the disk.
    m_next_brxid += 100;
    dprintf(D_ALWAYS, "BRX: loaded %d reconnect records from %s.\n", static_cast<int>(m_reconnect_info.size()),
            m_reconnect_fname.c_str());
}

void BRXServer::rewrite_reconnect_file() {
    if (m_reconnect_fname.empty()) return;
    close_record_file();
    if (m_reconnect_info.empty()) {
        unlink(m_reconnect_fname.c_str());
        return;
    }
    const std::string fname = m_reconnect_fname;
    const std::string new_name = fname + ".new";
    unlink(new_name.c_str());
    FILE* file = open_for_update(new_name, true);
    if (!file) {
        dprintf(D_ALWAYS, "BRX: Failed to open %s: %s\n", new_name.c_str(), strerror(errno));
        dprintf(D_ALWAYS, "BRX: aborting rewriting of %s\n", fname.c_str());
        return;
    }
    for (const auto& entry : m_reconnect_info) {
        if (!write_record_line(file, entry.second)) {
            fclose(file);
            dprintf(D_ALWAYS, "BRX: aborting rewriting of %s\n", fname.c_str());
            return;
        }
    }
    const bool flushed = fclose(file) == 0;
    if (!flushed || rotate_file(new_name.c_str(), fname.c_str()) < 0) {
        dprintf(D_ALWAYS, "BRX: failed to rotate rewritten %s\n", new_name.c_str());
    }
}

void BRXServer::sweep_reconnect_records() {
    if (m_reconnect_fp) fflush(m_reconnect_fp);
    const int64_t now = clock_services().now();
    if (now - m_last_reconnect_info_sweep < m_reconnect_info_sweep_interval) return;
    m_last_reconnect_info_sweep = now;
    for (const auto& entry : m_targets) {
        auto it = m_reconnect_info.find(entry.first);
        VARKEL_ASSERT_AS(it != m_reconnect_info.end(), "reconnect_info");
        it->second.last_seen = now;
    }
    unsigned long pruned = 0;
    for (auto it = m_reconnect_info.begin(); it != m_reconnect_info.end();) {
        if (now - it->second.last_seen > 2 * static_cast<int64_t>(m_reconnect_info_sweep_interval)) {
            it = m_reconnect_info.erase(it);
            ++pruned;
        } else {
            ++it;
        }
    }
    if (pruned) {
        dprintf(D_ALWAYS, "BRX: pruning %lu expired reconnect records.\n", pruned);
        rewrite_reconnect_file();
    }
}
