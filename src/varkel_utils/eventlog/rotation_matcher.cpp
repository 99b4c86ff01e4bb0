// The verdict on a candidate file: its score against the reader's state,
// and, when the score alone cannot decide, the identifier in its header.
#include "varkel_utils/eventlog/internal/read_user_log_state.h"

#include <string>

#include "varkel_utils/eventlog/read_user_log.h"
#include "varkel_utils/eventlog/internal/user_log_header.h"
#include "varkel_utils/log/dprintf.h"

namespace {

// A header that names the same log is as good as any file identity.
constexpr int kSameIdBonus = 100;

}  // namespace

const char* rotation_match_name(int match) {
    switch (match) {
        case MATCH_ERROR: return "ERROR";
        case MATCH: return "MATCH";
        case UNKNOWN: return "UNKNOWN";
        case NOMATCH: return "NOMATCH";
        default: return "<invalid>";
    }
}

RotationMatch RotationMatcher::Match(int rot, int match_thresh, int* score_out) const {
    int score = state_->ScoreFile(rot);
    RotationMatch result = MatchInternal(rot, nullptr, -1, match_thresh, score);
    if (score_out) *score_out = score;
    return result;
}

RotationMatch RotationMatcher::Match(const char* path, int rot, int match_thresh, int* score_out) const {
    int score = state_->ScoreFile(path, rot);
    RotationMatch result = MatchInternal(rot, path, -1, match_thresh, score);
    if (score_out) *score_out = score;
    return result;
}

RotationMatch RotationMatcher::Match(const LogFileStat& statbuf, int rot, int match_thresh, int* score_out) const {
    int score = state_->ScoreFile(statbuf, rot);
    RotationMatch result = MatchInternal(rot, nullptr, -1, match_thresh, score);
    if (score_out) *score_out = score;
    return result;
}

// A file is known by what it is: the very file the state was taken from
// (device and inode), or else a file whose header names the identity the
// state read from its file's header.  Only a state without such a header
// falls back to the scores, which files of the same size made in the same
// second share.
RotationMatch RotationMatcher::MatchOpenFile(int fd, int rot, int match_thresh, int* score_out) const {
    LogFileStat st;
    int score = -1;
    RotationMatch result = MATCH_ERROR;
    if (log_file_stat(fd, st) != 0) {
        dprintf(D_FULLDEBUG, "ScoreFile: stat Error\n");
    } else if (state_->IsSameFile(st)) {
        score = kSameIdBonus;
        result = MATCH;
    } else if (!state_->UniqId().empty()) {
        result = MatchHeaderId(fd, score);
    } else {
        score = state_->ScoreFile(st, rot);
        result = MatchInternal(rot, nullptr, fd, match_thresh, score);
    }
    if (score_out) *score_out = score;
    return result;
}

RotationMatch RotationMatcher::MatchHeaderId(int fd, int& score) const {
    ReadUserLogHeader header;
    const bool same = header.Read(fd) == ULOG_OK && state_->CompareUniqId(header.getId()) > 0;
    dprintf(D_FULLDEBUG, "Match: header id '%s' against '%s': %s\n", header.getId().c_str(), state_->UniqId().c_str(),
            same ? "match" : "no match");
    score = same ? kSameIdBonus : 0;
    return same ? MATCH : NOMATCH;
}

RotationMatch RotationMatcher::MatchScore(int score, int match_thresh) const {
    if (score < 0) return MATCH_ERROR;
    if (score == 0) return NOMATCH;
    if (score >= match_thresh) return MATCH;
    return UNKNOWN;
}

RotationMatch RotationMatcher::MatchInternal(int rot, const char* path, int fd, int match_thresh, int& score) const {
    std::string file_path;
    if (path) {
        file_path = path;
    } else if (!state_->GeneratePath(rot < 0 ? state_->Rotation() : rot, file_path)) {
        file_path = state_->CurPath();
    }
    dprintf(D_FULLDEBUG, "Match: score of '%s' = %d\n", file_path.c_str(), score);
    RotationMatch result = MatchScore(score, match_thresh);
    if (result != UNKNOWN) return result;

    dprintf(D_FULLDEBUG, "Match: reading file %s\n", file_path.c_str());
    ReadUserLogHeader header;
    int status;
    if (fd >= 0) {
        status = header.Read(fd);
    } else {
        ReadUserLog reader;
        if (!reader.initialize(file_path.c_str(), 0, false, false)) return MATCH_ERROR;
        status = header.Read(reader);
    }
    if (status == ULOG_NO_EVENT) return UNKNOWN;
    if (status != ULOG_OK) return MATCH_ERROR;

    int same = state_->CompareUniqId(header.getId());
    const char* verdict = same > 0 ? "match" : (same < 0 ? "no match" : "unknown");
    if (same > 0)
        score += kSameIdBonus;
    else if (same < 0)
        score = 0;
    dprintf(D_FULLDEBUG, "Read ID from '%s' as '%s': %d (%s)\n", file_path.c_str(), header.getId().c_str(), same,
            verdict);
    dprintf(D_FULLDEBUG, "Match: Final score is %d\n", score);
    return MatchScore(score, match_thresh);
}
