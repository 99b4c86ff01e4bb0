// The test daemon's job store (see test_job_store.h).
#include "peers/test_job_store.h"

#include <cstdio>
#include <iterator>

#include "lodax/expr_tree.h"
#include "lodax/lodax.h"

namespace {

// Keeps two full maps of records under the same keys, committed_ and working_. Loading fills the
// first and copies it to the second; the create, set and delete calls touch working_ alone, and
// commit or abort copies one whole map over the other. Merged records are built afresh from one of
// the maps, so later changes to the store do not reach them, while rawRecord points straight into
// working_.
void overlay(compat_lodax::Lodax& record, const compat_lodax::Lodax& from) {
    for (const auto& attribute : static_cast<const lodax::Lodax&>(from)) {
        if (attribute.second) record.InsertExpr(attribute.first, attribute.second->Copy());
    }
}

}  // namespace

bool TestJobStore::load(const std::string& path) {
    FILE* file = fopen(path.c_str(), "r");
    if (!file) return false;
    for (;;) {
        int at_end = 0, error = 0, empty = 0;
        compat_lodax::Lodax record(file, "***", at_end, error, empty);
        if (error) break;
        // Both numbers start afresh for each record. A record without ProcId keeps proc at -1 and
        // is stored as its cluster's record.
        int cluster = 0, proc = -1;
        if (!empty && record.LookupIntValue("ClusterId", cluster)) {
            record.LookupIntValue("ProcId", proc);
            committed_[{cluster, proc}] = record;
            // After a record with ClusterId 7 the next number is at least 8, so createCluster
            // cannot hand out a cluster already in the file.
            if (cluster >= next_cluster_) next_cluster_ = cluster + 1;
        }
        if (at_end) break;
    }
    fclose(file);
    working_ = committed_;
    return true;
}

int TestJobStore::createCluster() {
    // abort leaves this counter alone, so the number of a dropped cluster is not used again.
    const int cluster = next_cluster_++;
    working_[{cluster, -1}] = compat_lodax::Lodax();
    return cluster;
}

int TestJobStore::createProc(int cluster) {
    if (!working_.count({cluster, -1})) return -1;
    // One past the cluster's highest proc (the cluster record is -1).
    auto last = std::prev(working_.lower_bound({cluster + 1, -1}));
    // With procs 0 and 1 in cluster 3, the search for {4, -1} steps back to {3, 1} and gives 2;
    // with no procs it steps back to {3, -1} and gives 0.
    const int proc = last->first.second + 1;
    working_[{cluster, proc}] = compat_lodax::Lodax();
    return proc;
}

bool TestJobStore::exists(int cluster, int proc) const { return working_.count({cluster, proc < 0 ? -1 : proc}) != 0; }

bool TestJobStore::setAttribute(int cluster, int proc, const std::string& name, const std::string& value) {
    auto found = working_.find({cluster, proc < 0 ? -1 : proc});
    if (found == working_.end()) return false;
    return found->second.AssignExprText(name.c_str(), value.c_str());
}

bool TestJobStore::deleteAttribute(int cluster, int proc, const std::string& name) {
    auto found = working_.find({cluster, proc < 0 ? -1 : proc});
    return found != working_.end() && found->second.Delete(name);
}

const compat_lodax::Lodax* TestJobStore::rawRecord(int cluster, int proc) const {
    auto found = working_.find({cluster, proc < 0 ? -1 : proc});
    return found == working_.end() ? nullptr : &found->second;
}

void TestJobStore::commit() { committed_ = working_; }

void TestJobStore::abort() { working_ = committed_; }

std::unique_ptr<compat_lodax::Lodax> TestJobStore::merged(const std::map<JobKey, compat_lodax::Lodax>& jobs,
                                                          JobKey key) {
    auto own = jobs.find(key);
    if (key.second < 0 || own == jobs.end()) return nullptr;
    auto record = std::make_unique<compat_lodax::Lodax>();
    auto cluster = jobs.find({key.first, -1});
    // A loaded proc may have no cluster record; it then shows its own attributes alone.
    if (cluster != jobs.end()) overlay(*record, cluster->second);
    overlay(*record, own->second);
    return record;
}

std::unique_ptr<compat_lodax::Lodax> TestJobStore::jobRecord(int cluster, int proc) const {
    return merged(working_, {cluster, proc});
}

std::vector<TestJobStore::JobKey> TestJobStore::jobKeys() const {
    std::vector<JobKey> keys;
    for (const auto& job : working_) {
        if (job.first.second >= 0) keys.push_back(job.first);
    }
    return keys;
}

std::vector<std::unique_ptr<compat_lodax::Lodax>> TestJobStore::committedJobRecords() const {
    std::vector<std::unique_ptr<compat_lodax::Lodax>> records;
    for (const auto& job : committed_) {
        if (job.first.second >= 0) records.push_back(merged(committed_, job.first));
    }
    return records;
}
