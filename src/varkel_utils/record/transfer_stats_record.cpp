// Publishing transfer statistics: the attribute order and the conditions
// are fixed, since readers of older outputs compare the printed records.
#include "varkel_utils/record/transfer_stats_record.h"

#include "lodax/lodax.h"

// Resets the numbers of one transfer and writes its statistics into a record. The constructor runs
// Init, so Publish on a fresh object emits just the unconditional attributes, as false and zeros:
// the texts are empty, and the tries of 0 and the return code of -1 fail the tests for a positive
// count.
void TransferStatsRecord::Init() {
    TransferSuccess = false;
    ConnectionTimeSeconds = 0;
    TransferStartTime = 0;
    TransferEndTime = 0;
    TransferFileBytes = 0;
    TransferTotalBytes = 0;
    TransferTries = 0;
    TransferReturnCode = -1;
}

void TransferStatsRecord::Publish(lodax::Lodax& record) const {
    record.InsertLiteral("ConnectionTimeSeconds", ConnectionTimeSeconds);
    record.InsertLiteral("TransferEndTime", TransferEndTime);
    record.InsertLiteral("TransferFileBytes", static_cast<long long>(TransferFileBytes));
    record.InsertLiteral("TransferStartTime", TransferStartTime);
    record.InsertLiteral("TransferSuccess", TransferSuccess);
    record.InsertLiteral("TransferTotalBytes", static_cast<long long>(TransferTotalBytes));

    // The table points at this object's own strings, so none is copied to build it. An empty text
    // is passed over, which leaves an attribute of that name already in the record as it was.
    const std::pair<const char*, const std::string*> texts[] = {
        {"HttpCacheHitOrMiss", &HttpCacheHitOrMiss}, {"HttpCacheHost", &HttpCacheHost},
        {"TransferError", &TransferError},           {"TransferFileName", &TransferFileName},
        {"TransferHostName", &TransferHostName},     {"TransferLocalMachineName", &TransferLocalMachineName},
        {"TransferProtocol", &TransferProtocol},
    };
    for (const auto& text : texts) {
        if (!text.second->empty()) record.InsertLiteral(text.first, *text.second);
    }

    // Both the initial -1 and a 0 leave the attribute out, while 404 is published as 404.
    if (TransferReturnCode > 0) {
        record.InsertLiteral("TransferReturnCode", static_cast<long long>(TransferReturnCode));
    }
    if (TransferTries > 0) record.InsertLiteral("TransferTries", static_cast<long long>(TransferTries));

    if (!TransferType.empty()) record.InsertLiteral("TransferType", TransferType);
    if (!TransferUrl.empty()) record.InsertLiteral("TransferUrl", TransferUrl);
}
