// The test daemon's job store: job records keyed by {cluster, proc} (proc
// -1 the cluster record), changed inside a transaction and made visible to
// readers of the committed state only by a commit.
//
// Invariants: the committed state changes only in commit(); the working
// state is the committed state plus the open transaction's changes; a
// job's record as a reader sees it is its cluster record's attributes
// overlaid by its own (proc records only).
#ifndef TESTS_PEERS_TEST_JOB_STORE_H
#define TESTS_PEERS_TEST_JOB_STORE_H

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "varkel_utils/record/compat_lodax.h"

class TestJobStore {
public:
    using JobKey = std::pair<int, int>;

    // Reads job records (long form, each ended by "***") holding ClusterId
    // and ProcId into the committed state; false when the file cannot be
    // read.
    bool load(const std::string& path);

    // --- the transaction
    int createCluster();
    // The new proc number, -1 when the cluster does not exist.
    int createProc(int cluster);
    bool exists(int cluster, int proc) const;
    // The value text is parsed in the old syntax; false when the job does
    // not exist or the text does not parse.
    bool setAttribute(int cluster, int proc, const std::string& name, const std::string& value);
    bool deleteAttribute(int cluster, int proc, const std::string& name);
    // The job's own record in the working state (no cluster overlay), or null.
    const compat_lodax::Lodax* rawRecord(int cluster, int proc) const;
    void commit();
    void abort();

    // --- readers
    // The working state's view of a proc record, null when there is none.
    std::unique_ptr<compat_lodax::Lodax> jobRecord(int cluster, int proc) const;
    // The proc jobs of the working state, in key order.
    std::vector<JobKey> jobKeys() const;
    // The committed proc records with their cluster attributes, key order.
    std::vector<std::unique_ptr<compat_lodax::Lodax>> committedJobRecords() const;

private:
    static std::unique_ptr<compat_lodax::Lodax> merged(const std::map<JobKey, compat_lodax::Lodax>& jobs, JobKey key);

    std::map<JobKey, compat_lodax::Lodax> committed_;
    std::map<JobKey, compat_lodax::Lodax> working_;
    int next_cluster_ = 1;
};

#endif
