// What the two sides of the item stream share (transfer_upload.cpp and
// transfer_download.cpp): the item commands, the fixed names, the hold
// codes, and the helpers for the exit-point log line and the statistics
// line.  Internal to the transfer library.
#ifndef VARKEL_UTILS_TRANSFER_TRANSFER_PROTOCOL_H
#define VARKEL_UTILS_TRANSFER_TRANSFER_PROTOCOL_H

#include <cstdint>
#include <string>

class Stream;
namespace compat_lodax {
class Lodax;
}

namespace transfer_protocol {

// The int sent before each item.
enum ItemCommand {
    kEndOfList = 0,
    kPlainFile = 1,
    kEncryptedFile = 2,
    kUnencryptedFile = 3,
    kDelegatedProxy = 4,
    kUrl = 5,
    kMakeDirectory = 6,
    kRecordCommand = 999,
};
// The record command's subcommand: the uploader stored the file at an
// output destination itself.
constexpr int kSubCommandOutputDestination = 7;
constexpr int kRecordProtocolVersion = 1;

constexpr const char* kExecutableName = "varkel_exec.exe";
constexpr const char* kCommitMarker = ".ccommit.con";
constexpr const char* kProtocolName = "tarnel";
constexpr const char* kNullName = "NUL";

constexpr int kHoldReceiveFailure = 12;
constexpr int kHoldSendFailure = 13;
constexpr int kHoldUploadLimit = 32;
constexpr int kHoldDownloadLimit = 33;

constexpr int64_t kMegabyte = 1048576;
constexpr int64_t kDownloadLimitSlack = 65535;

// "<function>: exiting at <point>" at the verbose level.
void log_exit_point(const char* function, int point);

// The subsystem name for error texts.
const char* subsystem_name();
// This end's address and the peer's, "disconnected socket" when unknown.
std::string own_address(Stream* stream);
std::string peer_address(Stream* stream);

// "File Transfer <direction>: JobId: ..." for the held job record.
std::string statistics_line(const char* direction, const compat_lodax::Lodax* job, int files, int64_t bytes,
                            double seconds, Stream* stream);

// Switches the stream's encryption for an item command: on for 2, off for
// 3, the initial state for every other; false when the switch failed.
bool switch_item_crypto(Stream* stream, int command, bool initial);

}  // namespace transfer_protocol

#endif
