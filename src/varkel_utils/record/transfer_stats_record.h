// The statistics of one file transfer and the record attributes they are
// published as.  The URL transfer plugin fills one per URL and writes the
// published records to its output file; the file-transfer side fills one
// per file it receives and reads the plugin's records back, so the names,
// types and publishing conditions below are the contract between the two.
//
// Invariants: a value object owning nothing but its texts; Init resets the
// numbers and the outcome and never the texts.  Byte counts and the other
// integers are 64-bit (files of 2 GiB and more report true counts; record
// integers are 64-bit, so readers see the same values).
#ifndef VARKEL_UTILS_RECORD_TRANSFER_STATS_RECORD_H
#define VARKEL_UTILS_RECORD_TRANSFER_STATS_RECORD_H

#include <cstdint>
#include <string>

namespace lodax {
class Lodax;
}

class TransferStatsRecord {
public:
    TransferStatsRecord() { Init(); }

    // The outcome and the numbers back to their initial values.
    void Init();

    // Inserts the attributes into the record (replacing those of the same
    // name): the always-published ones, then the texts that are not empty,
    // then the counts that are positive, then the type and the URL.
    void Publish(lodax::Lodax& record) const;

    bool TransferSuccess;
    double ConnectionTimeSeconds;
    double TransferEndTime;
    double TransferStartTime;
    int64_t TransferFileBytes;
    int64_t TransferReturnCode;
    int64_t TransferTotalBytes;
    int64_t TransferTries;
    std::string HttpCacheHitOrMiss;
    std::string HttpCacheHost;
    std::string TransferError;
    std::string TransferFileName;
    std::string TransferHostName;
    std::string TransferLocalMachineName;
    std::string TransferProtocol;
    std::string TransferType;
    std::string TransferUrl;
};

#endif
