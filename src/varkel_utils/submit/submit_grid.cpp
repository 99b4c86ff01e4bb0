// The keyword steps of grid jobs, which another batch or cloud system runs:
// the grid resource and the keywords of each grid type, attributes meant
// for a remote batch system (given with one or more "Remote_" prefixes),
// and the proxy and MyProxy keywords of jobs that need a credential.
//
// Each step does nothing once abortCode is set and sets it on an error; the
// two EC2 warnings never stop a submission.  The MyProxy password goes to
// the record as a string literal, never parsed as an expression, so any text
// a user chooses reaches the job queue as written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ascii_text.h"
#include "varkel_io/security/x509_stubs.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/strings/stl_string_utils.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/submit/submit_utils.h"

namespace {

// The whole text is compared without regard to ASCII letter case: "EC2" matches "ec2", but a type
// with anything after the name does not.
bool is_grid_type(const MyString& grid_type, const char* name) { return ascii_stricmp(grid_type.c_str(), name) == 0; }

// Writes the keyword's value (else its alias's) as a string when given;
// answers whether it was.
bool copy_string_keyword(SubmitHash& hash, const char* key, const char* alias, const char* attribute) {
    // The alias is looked up only when the key itself has no entry. A value that expands to
    // nothing comes back null, so "ec2_user_data =" counts as not given and writes no attribute.
    MallocText value(hash.expandedValue(key, alias));
    if (!value) return false;
    hash.writeJobString(attribute, value.get());
    return true;
}

// Only marks the failure; the caller reports the message first. The return value is nonzero, so a
// step can hand it straight back to its own caller.
int fail_grid(SubmitHash& hash) {
    hash.abortCode = 1;
    return hash.abortCode;
}

// A keyword that names a file: the path, made absolute against the job's
// initial directory, must open for reading (unless file-open tests are
// skipped) and, when no_directory, must not be a directory.  The messages
// take the path and, for the open, the system's error text.
struct FileKeyword {
    // The keyword as the description spells it; it wins over the alias when both are present.
    const char* key;
    const char* alias;
    const char* attribute;
    // A printf format with exactly two %s, the path and then the system's error text.
    const char* open_message;
    bool no_directory;
    // A printf format with one %s for the path. It is read only when no_directory is set, so the
    // rows that clear that flag leave it null.
    const char* directory_message;
};

// The absolute path of a checked file keyword, or false after an error
// (abortCode set) or when the keyword is absent (abortCode clear).
bool check_file_keyword(SubmitHash& hash, const FileKeyword& row, std::string& path) {
    MallocText value(hash.expandedValue(row.key, row.alias));
    if (!value) return false;
    path = hash.fullPath(value.get(), true);
    // Skipping the open test skips the directory test as well; the path is then returned as built,
    // whether or not anything exists there.
    if (!hash.skipFileOpenTests) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            // The error text is fetched as an argument, before addError runs, so no later call can
            // have changed errno.
            hash.addError(stderr, row.open_message, path.c_str(), std::strerror(errno));
            fail_grid(hash);
            return false;
        }
        ::close(fd);
        // Opening a directory read-only succeeds on Linux, so the open above cannot catch one and
        // this second test is needed.
        if (row.no_directory && path_is_directory_by_attributes(path.c_str())) {
            hash.addError(stderr, row.directory_message, path.c_str());
            fail_grid(hash);
            return false;
        }
    }
    return true;
}

// False has two meanings here, an absent keyword or a failed check, and callers must look at
// abortCode to tell them apart. The attribute is written only after the check has passed.
bool write_file_keyword(SubmitHash& hash, const FileKeyword& row) {
    std::string path;
    if (!check_file_keyword(hash, row, path)) return false;
    hash.writeJobString(row.attribute, path.c_str());
    return true;
}

// Keywords written as strings when given, required for one grid type.
struct RequiredRow {
    // The row does not say whether its keyword is required; the loop that walks the table decides.
    // The GCE and Azure tables fail on a missing keyword, while the EC2 tables are walked without
    // looking at the result.
    const char* key;
    const char* alias;  // also the attribute
};

// The words of a blank- or comma-separated list.
std::vector<std::string> split_names(const char* text) {
    std::vector<std::string> names;
    // An absent list keyword arrives here as null and gives an empty list, so callers need no test
    // of their own.
    if (text == nullptr) return names;
    StringList list(text, " ,");
    list.rewind();
    while (const char* name = list.next()) names.push_back(name);
    return names;
}

std::string join(const std::vector<std::string>& names, const char* separator) {
    std::string text;
    // The separator goes in front of a name once the text has something in it, so none is left at
    // either end: {"A", "B"} with ", " gives "A, B".
    for (const std::string& name : names) text += (text.empty() ? "" : separator) + name;
    return text;
}

// ec2_parameter_names shares the prefix but holds the list of names, so it must not be taken for a
// parameter called "names".
bool is_parameter_key(const char* key) {
    return starts_with_nocase(key, std::string("ec2_parameter_")) && ascii_stricmp(key, "ec2_parameter_names") != 0;
}

// Both spellings of the list keyword, ec2_tag_names and EC2TagNames, pass this test too;
// apply_ec2_tags drops them once the prefix is off.
bool is_tag_key(const char* key) {
    return starts_with_nocase(key, std::string("EC2Tag")) || starts_with_nocase(key, std::string("ec2_tag_"));
}

bool is_remote_key(const char* key) { return starts_with_nocase(key, std::string("Remote_")); }

// ---------------------------------------------------------------- EC2

const FileKeyword kEc2AccessKey = {
    "ec2_access_key_id",  "EC2AccessKeyId", "EC2AccessKeyId", "Failed to open public key file %s (%s)\n", true,
    "%s is a directory\n"};
const FileKeyword kEc2SecretKey = {"ec2_secret_access_key",
                                   "EC2SecretAccessKey",
                                   "EC2SecretAccessKey",
                                   "Failed to open private key file %s (%s)\n",
                                   true,
                                   "%s is a directory\n"};
const FileKeyword kEc2UserDataFile = {"ec2_user_data_file",
                                      "EC2UserDataFile",
                                      "EC2UserDataFile",
                                      "Failed to open user data file %s (%s)\n",
                                      false,
                                      nullptr};

// The optional EC2 strings are split over three tables to fix when they are written: these before
// the image ID is checked, the instance rows after it, and the launch rows after the volume check.
const RequiredRow kEc2PlainRows[] = {
    {"ec2_security_groups", "EC2SecurityGroups"},
    {"ec2_security_ids", "EC2SecurityIDs"},
};
const RequiredRow kEc2InstanceRows[] = {
    {"ec2_instance_type", "EC2InstanceType"},
    {"ec2_vpc_subnet", "EC2VpcSubnet"},
    {"ec2_vpc_ip", "EC2VpcIp"},
    {"ec2_elastic_ip", "EC2ElasticIp"},
    {"ec2_availability_zone", "EC2AvailabilityZone"},
};
const RequiredRow kEc2LaunchRows[] = {
    {"ec2_spot_price", "EC2SpotPrice"},
    {"ec2_block_device_mapping", "EC2BlockDeviceMapping"},
    {"ec2_user_data", "EC2UserData"},
};

const char kEbsFormatMessage[] =
    "'ec2_ebs_volumes' has incorrect format.\nThe format shoud be like \"<instance_id>:<devicename>\"\n"
    "e.g.> For single volume: ec2_ebs_volumes = vol-35bcc15e:hda1\n"
    "      For multiple disks: ec2_ebs_volumes = vol-35bcc15e:hda1,vol-35bcc16f:hda2\n";

// Runs for each grid job, whatever its type. The ec2 flag only turns a missing required keyword
// into an error, so a job of another type that gives EC2 keywords still has them checked and
// written.
int apply_ec2_keywords(SubmitHash& hash) {
    const bool ec2 = is_grid_type(hash.gridType, "ec2");

    if (!write_file_keyword(hash, kEc2AccessKey)) {
        // A failed check has already reported its own message; without this test an EC2 job would
        // be told as well that the keyword is missing.
        if (hash.abortCode) return hash.abortCode;
        if (ec2) {
            hash.addError(stderr, "EC2 jobs require a \"%s\" parameter\n", "ec2_access_key_id");
            return fail_grid(hash);
        }
    }
    if (!write_file_keyword(hash, kEc2SecretKey)) {
        if (hash.abortCode) return hash.abortCode;
        if (ec2) {
            hash.addError(stderr, "EC2 jobs require a ec2_secret_access_key parameter\n");
            return fail_grid(hash);
        }
    }

    MallocText keypair(hash.expandedValue("ec2_keypair", "EC2KeyPair"));
    if (!keypair) keypair.reset(hash.expandedValue("ec2_keyp_air", "EC2KeyPair"));
    MallocText keypair_file(hash.expandedValue("ec2_keypair_file", "EC2KeyPairFile"));
    if (!keypair_file) keypair_file.reset(hash.expandedValue("ec2_key_pair_file", "EC2KeyPairFile"));
    // A key pair name wins over a key pair file. With both given only the name is written, and the
    // user gets a warning rather than an error.
    if (keypair) {
        hash.writeJobString("EC2KeyPair", keypair.get());
        if (keypair_file) {
            hash.addWarning(stderr,
                            "EC2 job(s) contain both ec2_keypair && ec2_keypair_file, ignoring ec2_keypair_file\n");
        }
    } else if (keypair_file) {
        // The path is made absolute but not opened, unlike the two key files above, so a file that
        // does not exist at submission is accepted.
        hash.writeJobString("EC2KeyPairFile", hash.fullPath(keypair_file.get(), true));
    }

    for (const RequiredRow& row : kEc2PlainRows) copy_string_keyword(hash, row.key, row.alias, row.alias);
    // The copy stands first in the condition on purpose: it must run for other grid types too.
    // With the ec2 test in front, their image ID would no longer be written.
    if (!copy_string_keyword(hash, "ec2_ami_id", "EC2AmiID", "EC2AmiID") && ec2) {
        hash.addError(stderr, "EC2 jobs require a \"%s\" parameter\n", "ec2_ami_id");
        return fail_grid(hash);
    }
    for (const RequiredRow& row : kEc2InstanceRows) copy_string_keyword(hash, row.key, row.alias, row.alias);

    // Both the format and the zone are checked before the write, so a rejected value leaves no
    // volumes attribute behind.
    MallocText volumes(hash.expandedValue("ec2_ebs_volumes", "EC2ElasticBlockStorageVolumes"));
    if (volumes) {
        if (!check_colon_fields(volumes.get(), 2, 2)) {
            hash.addError(stderr, "%s", kEbsFormatMessage);
            return fail_grid(hash);
        }
        // The zone was already written with the instance rows; this second lookup only asks
        // whether it was given. An EBS volume can be attached only to an instance in its own
        // availability zone, so volumes without one are refused.
        MallocText zone(hash.expandedValue("ec2_availability_zone", "EC2AvailabilityZone"));
        if (!zone) {
            hash.addError(stderr, "'ec2_ebs_volumes' requires 'ec2_availability_zone'\n");
            return fail_grid(hash);
        }
        hash.writeJobString("EC2ElasticBlockStorageVolumes", volumes.get());
    }

    for (const RequiredRow& row : kEc2LaunchRows) copy_string_keyword(hash, row.key, row.alias, row.alias);
    // The user data file is optional, so the result is ignored and only abortCode tells whether a
    // file that was given failed its check.
    write_file_keyword(hash, kEc2UserDataFile);
    if (hash.abortCode) return hash.abortCode;

    // The ARN takes precedence over the profile name: has_arn decides below whether the name is
    // written or only warned about.
    const bool has_arn = copy_string_keyword(hash, "ec2_iam_profile_arn", "EC2IamProfileArn", "EC2IamProfileArn");
    MallocText profile_name(hash.expandedValue("ec2_iam_profile_name", "EC2IamProfileName"));
    if (profile_name) {
        if (has_arn) {
            hash.addWarning(stderr,
                            "EC2 job(s) contain both ec2_iam_profile_arn and ec2_iam_profile_name; ignoring "
                            "ec2_iam_profile_name.\n");
        } else {
            hash.writeJobString("EC2IamProfileName", profile_name.get());
        }
    }
    return hash.abortCode;
}

// One EC2Param_<name> per ec2_parameter_<name> keyword, written as it
// stands in the description; the names list gains the ones it lacks.
int apply_ec2_parameters(SubmitHash& hash) {
    MallocText listed(hash.expandedValue("ec2_parameter_names", "EC2ParamNames"));
    std::vector<std::string> names = split_names(listed.get());
    for (const std::string& key : hash.submitKeys(is_parameter_key)) {
        // The raw entry is fetched instead of calling expandedValue, so references such as
        // $(Process) in a parameter are not expanded.
        const MacroItem* item = find_macro_item(key.c_str(), nullptr, hash.macroSet());
        // What follows the prefix keeps the user's letter case: "ec2_parameter_Foo_Bar" becomes
        // EC2Param_Foo_Bar.
        const std::string rest = key.substr(std::strlen("ec2_parameter_"));
        hash.writeJobString(("EC2Param_" + rest).c_str(), item && item->raw_value ? item->raw_value : "");
        // Reading the raw entry does not count as a use. Without this call warnUnusedVariables
        // would report the line as a possible typo.
        hash.incrementUseCount(key.c_str());
        bool known = false;
        for (const std::string& name : names) {
            std::string underscored = name;
            // A listed name may have dots where the keyword has underscores. A listed
            // "Placement.GroupName" is compared as "Placement_GroupName", matches
            // ec2_parameter_Placement_GroupName, and stays in the list with its dot.
            for (char& c : underscored) c = c == '.' ? '_' : c;
            if (ascii_stricmp(underscored.c_str(), rest.c_str()) == 0) known = true;
        }
        if (!known) names.push_back(rest);
    }
    // Names from the user's list come first and stay even when no keyword gives them a value; the
    // ones found only as keywords follow.
    if (!names.empty()) hash.writeJobString("EC2ParamNames", join(names, ", ").c_str());
    return hash.abortCode;
}

// Works in two passes: first the tag names are gathered from the list and from the keywords, then
// each name's value is looked up once, whichever spelling supplied it.
int apply_ec2_tags(SubmitHash& hash) {
    MallocText listed(hash.expandedValue("ec2_tag_names", "EC2TagNames"));
    std::vector<std::string> tags = split_names(listed.get());
    // The list is captured by reference, so names added in the loop below are seen at once. A
    // description with both ec2_tag_Owner and EC2TagOwner therefore yields one entry.
    const auto listed_already = [&tags](const char* tag) {
        for (const std::string& known : tags) {
            if (ascii_stricmp(known.c_str(), tag) == 0) return true;
        }
        return false;
    };
    for (const std::string& key : hash.submitKeys(is_tag_key)) {
        // The lengths are those of the two prefixes, and no key can begin with both. "EC2TagOwner"
        // loses 6 characters and "ec2_tag_Owner" loses 8, and both leave "Owner".
        const std::string rest = key.substr(starts_with_nocase(key, std::string("EC2Tag")) ? 6 : 8);
        if (rest.empty() || starts_with_nocase(rest, std::string("Names")) || listed_already(rest.c_str())) continue;
        tags.push_back(rest);
    }
    for (const std::string& tag : tags) {
        const std::string key = "ec2_tag_" + tag;
        const std::string alias = "EC2Tag" + tag;
        // Unlike the parameters, tag values are expanded. The names are built in temporary
        // buffers, which is fine for the engine's kept answers: it compares the text of a name
        // that is not a literal, so a reused address cannot bring back another tag's value.
        MallocText value(hash.expandedValue(key.c_str(), alias.c_str()));
        // A listed tag without a value writes no attribute of its own but keeps its place in
        // EC2TagNames.
        if (value) hash.writeJobString(alias.c_str(), value.get());
    }
    // An EC2 job that names no "Name" tag is labelled with its executable unless WantNameTag turns
    // that off.
    if (!listed_already("Name") && is_grid_type(hash.gridType, "ec2")) {
        const bool want_name_tag = hash.boolValue("WantNameTag", nullptr, true);
        // A WantNameTag that is not a boolean sets abortCode and still answers true. The lookup
        // here then returns null, so nothing is written and the final return reports the error.
        MallocText executable(hash.expandedValue("executable", "Cmd"));
        if (want_name_tag && executable) hash.writeJobString("EC2TagName", executable.get());
    }
    if (!tags.empty()) hash.writeJobString("EC2TagNames", join(tags, ",").c_str());
    return hash.abortCode;
}

// ---------------------------------------------------------------- BOINC, GCE and Azure

const FileKeyword kBoincAuthenticator = {"boinc_authenticator_file",
                                         "BoincAuthenticatorFile",
                                         "BoincAuthenticatorFile",
                                         "Failed to open authenticator file %s (%s)\n",
                                         false,
                                         nullptr};
const FileKeyword kGceAuthFile = {
    "gce_auth_file", "GceAuthFile", "GceAuthFile", "Failed to open auth file %s (%s)\n", true, "%s is a directory\n"};
const FileKeyword kGceMetadataFile = {"gce_metadata_file",
                                      "GceMetadataFile",
                                      "GceMetadataFile",
                                      "Failed to open metadata file %s (%s)\n",
                                      false,
                                      nullptr};
const FileKeyword kAzureAuthFile = {"azure_auth_file",
                                    "AzureAuthFile",
                                    "AzureAuthFile",
                                    "\nERROR: Failed to open auth file %s (%s)\n",
                                    true,
                                    "\nERROR: %s is a directory\n"};
const RequiredRow kGceRequired[] = {{"gce_image", "GceImage"}, {"gce_machine_type", "GceMachineType"}};
const RequiredRow kAzureRequired[] = {{"azure_image", "AzureImage"},
                                      {"azure_location", "AzureLocation"},
                                      {"azure_size", "AzureSize"},
                                      {"azure_admin_username", "AzureAdminUsername"},
                                      {"azure_admin_key", "AzureAdminKey"}};

// Like the EC2 step, this handles the keywords of its three services for any grid type, and the
// type only decides which missing keywords are errors.
int apply_cloud_keywords(SubmitHash& hash) {
    if (!write_file_keyword(hash, kBoincAuthenticator)) {
        if (hash.abortCode) return hash.abortCode;
        if (is_grid_type(hash.gridType, "boinc")) {
            hash.addError(stderr, "BOINC jobs require a \"%s\" parameter\n", "boinc_authenticator_file");
            return fail_grid(hash);
        }
    }

    const bool gce = is_grid_type(hash.gridType, "gce");
    write_file_keyword(hash, kGceAuthFile);
    if (hash.abortCode) return hash.abortCode;
    copy_string_keyword(hash, "gce_account", "GceAccount", "GceAccount");
    for (const RequiredRow& row : kGceRequired) {
        // The copy must come before the type test, so that the keyword is written for other types
        // as well. The first missing one ends the step and is the one named in the message.
        if (!copy_string_keyword(hash, row.key, row.alias, row.alias) && gce) {
            hash.addError(stderr, "GCE jobs require a \"%s\" parameter\n", row.key);
            return fail_grid(hash);
        }
    }
    MallocText metadata(hash.expandedValue("gce_metadata", "GceMetadata"));
    if (metadata) {
        // The list is split at commas and put together again, so the record holds the list's own
        // comma form and not the user's text. A null result is written as an empty string.
        StringList entries(metadata.get(), ",");
        MallocText joined(entries.print_to_comma_string());
        hash.writeJobString("GceMetadata", joined ? joined.get() : "");
    }
    write_file_keyword(hash, kGceMetadataFile);
    if (hash.abortCode) return hash.abortCode;
    // Separates "not given" from "given as false": an absent keyword writes no attribute, while
    // "gce_preemptible = false" writes false.
    bool preemptible_given = false;
    const bool preemptible = hash.boolValue("gce_preemptible", "GcePreemptible", false, &preemptible_given);
    // An invalid boolean comes back as true with the present flag set, so without this return
    // GcePreemptible would be written as true for a failed job.
    if (hash.abortCode) return hash.abortCode;
    if (preemptible_given) hash.writeJobBool("GcePreemptible", preemptible);
    MallocText json(hash.expandedValue("gce_json_file", "GceJsonFile"));
    if (json) {
        const std::string path = hash.fullPath(json.get(), true);
        if (!hash.skipFileOpenTests) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0) {
                std::fprintf(stderr, "\nERROR: Failed to open json file %s (%s)\n", path.c_str(), std::strerror(errno));
                return fail_grid(hash);
            }
            ::close(fd);
        }
        hash.writeJobString("GceJsonFile", path.c_str());
    }

    write_file_keyword(hash, kAzureAuthFile);
    if (hash.abortCode) return hash.abortCode;
    for (const RequiredRow& row : kAzureRequired) {
        if (!copy_string_keyword(hash, row.key, row.alias, row.alias) && is_grid_type(hash.gridType, "azure")) {
            hash.addError(stderr, "\nERROR: Azure jobs require an \"%s\" parameter\n", row.key);
            return fail_grid(hash);
        }
    }
    return hash.abortCode;
}

// "cream host:port/cream-<batch>-<queue>" names the service's full URL.
bool rewrite_cream_resource(std::string& resource) {
    // Traced on "cream host:8443/cream-pbs-long": the only blank is at 5 and the marker at 15. The
    // replacement gives "cream host:8443/ce-cream/services/CREAM2 pbs-long", and the first dash
    // after it turns into a blank, ending in "CREAM2 pbs long".
    const size_t blank = resource.find(' ');
    // Exactly one blank is expected. A resource that already has the batch system and queue as
    // separate words has more, and is left as the user wrote it.
    if (blank == std::string::npos || resource.find(' ', blank + 1) != std::string::npos) return false;
    const size_t scheme = resource.find("://", blank);
    const size_t marker = resource.find("/cream-", scheme == std::string::npos ? blank : scheme);
    if (marker == std::string::npos) return false;
    const std::string service = "/ce-cream/services/CREAM2 ";
    resource.replace(marker, std::strlen("/cream-"), service);
    // The search starts behind the inserted text, because "/ce-cream" and possibly the host
    // contain dashes too. Only the first dash is replaced, so a queue name may have its own:
    // "pbs-long-q" becomes "pbs long-q".
    const size_t dash = resource.find('-', marker + service.size());
    if (dash != std::string::npos) resource[dash] = ' ';
    return true;
}

const RequiredRow kGlobusRows[] = {
    {"globus_rsl", "GlobusRSL"},
    {"nordugrid_rsl", "NordugridRSL"},
    {"cream_attributes", "CreamAttributes"},
    {"batch_queue", "BatchQueue"},
};
// Written for any grid type, but a unicore job must give each of the three.
const RequiredRow kKeystoreRows[] = {
    {"keystore_file", "KeystoreFile"},
    {"keystore_alias", "KeystoreAlias"},
    {"keystore_passphrase_file", "KeystorePassphraseFile"},
};

// ---------------------------------------------------------------- remote attributes

struct RemoteRow {
    // The names here have no prefix; the caller puts the key's own run of "Remote_" in front of
    // each of them.
    const char* key;
    const char* alias;  // null: none
    const char* attribute;
};
// The universe is not in this table because its text has to be turned into a number;
// applyRemoteAttributes handles it before it comes here.
const RemoteRow kRemoteRows[] = {
    {"globus_rsl", "globus_rsl", "GlobusRSL"},
    {"nordugrid_rsl", "nordugrid_rsl", "NordugridRSL"},
    {"grid_resource", nullptr, "GridResource"},
};

// Accepts the keyword, the alias or the attribute name in any letter case, so "GlobusRSL" and
// "globus_rsl" find the same row.
bool names_row(const RemoteRow& row, const char* rest) {
    return ascii_stricmp(rest, row.key) == 0 || (row.alias && ascii_stricmp(rest, row.alias) == 0) ||
           ascii_stricmp(rest, row.attribute) == 0;
}

}  // namespace

// Reads gridType but does not set it, so it must be known before this call. For a job outside the
// grid universe nothing is written and the unchanged abortCode, 0, is returned.
int SubmitHash::applyGridResource() {
    if (abortCode || jobUniverse != kUniverseGrid) return abortCode;
    MallocText resource(expandedValue("grid_resource", "GridResource"));
    if (!resource) {
        addError(stderr, "No resource identifier was found.\n");
        return fail_grid(*this);
    }
    writeJobString("GridResource", resource.get());
    // A "$$" that is still in the expanded resource means the job starts out unmatched, with no
    // current host and room for one. Other resources get none of these three attributes.
    if (std::strstr(resource.get(), "$$") != nullptr) {
        writeJobBool("Matched", false);
        writeJobInt("CurrentHosts", 0);
        writeJobInt("MaxHosts", 1);
    }
    // Only the bare word is refused; "ec2" followed by anything else passes this test, and the URL
    // itself is not examined.
    if (ascii_stricmp(resource.get(), "ec2") == 0) {
        addError(stderr, "EC2 grid jobs require a service URL\n");
        return fail_grid(*this);
    }

    const bool globus = is_grid_type(gridType, "gt2") || is_grid_type(gridType, "gt5");
    if (globus || is_grid_type(gridType, "nordugrid")) {
        MallocText resubmit(expandedValue("globus_resubmit", "GlobusResubmit"));
        if (resubmit) {
            writeJobExpr("GlobusResubmit", resubmit.get());
        } else {
            // These grid types get the attribute in either case: the user's expression, or false
            // when there is none.
            writeJobBool("GlobusResubmit", false);
        }
    }
    MallocText gridshell(expandedValue("gridshell", "UseGridShell"));
    // Only the first letter counts, and false is never written: "true" and "T" set the attribute,
    // while "yes" or "1" leave it out.
    if (gridshell && (gridshell.get()[0] == 'T' || gridshell.get()[0] == 't')) writeJobBool("UseGridShell", true);
    // Starting values for gt2 and gt5 jobs only; nordugrid shares the resubmit rule above but not
    // these.
    if (globus) {
        writeJobInt("GlobusStatus", 32);
        writeJobInt("NumGlobusSubmits", 0);
    }
    writeJobBool("WantClaiming", false);
    if (abortCode) return abortCode;

    MallocText rematch(expandedValue("globus_rematch", "Rematch"));
    if (rematch) writeJobExpr("Rematch", rematch.get());
    for (const RequiredRow& row : kGlobusRows) copy_string_keyword(*this, row.key, row.alias, row.alias);
    for (const RequiredRow& row : kKeystoreRows) {
        if (!copy_string_keyword(*this, row.key, row.alias, row.alias) && is_grid_type(gridType, "unicore")) {
            addError(stderr, "Unicore grid jobs require a %s parameter\n", row.key);
            return fail_grid(*this);
        }
    }
    if (abortCode) return abortCode;

    // Each step returns abortCode, so the first one that fails keeps the later ones from running
    // and adding messages of their own.
    if (apply_ec2_keywords(*this) || apply_ec2_parameters(*this) || apply_ec2_tags(*this) ||
        apply_cloud_keywords(*this)) {
        return abortCode;
    }

    if (is_grid_type(gridType, "cream")) {
        std::string cream = resource.get();
        // The same attribute was written near the top with the user's text; a text that does not
        // fit the short form keeps that first value.
        if (rewrite_cream_resource(cream)) writeJobString("GridResource", cream.c_str());
    }
    return abortCode;
}

// Not limited to grid jobs: any job's "Remote_" keywords are handled here.
int SubmitHash::applyRemoteAttributes() {
    if (abortCode) return abortCode;
    for (const std::string& key : submitKeys(is_remote_key)) {
        std::string prefix;
        const char* rest = key.c_str();
        // Strips the prefixes one at a time and rebuilds them in one spelling:
        // "remote_REMOTE_universe" gives the prefix "Remote_Remote_", the rest "universe" and the
        // attribute Remote_Remote_JobUniverse.
        while (ascii_strnicmp(rest, "Remote_", 7) == 0) {
            prefix += "Remote_";
            rest += 7;
        }
        if (ascii_stricmp(rest, "universe") == 0 || ascii_stricmp(rest, "JobUniverse") == 0) {
            const std::string attribute = prefix + "JobUniverse";
            // The lookup does not depend on which spelling the loop is at: the keyword is asked
            // for first, then the attribute name. If a description holds both, each pass writes
            // the same value.
            MallocText value(expandedValue((prefix + "universe").c_str(), attribute.c_str()));
            if (!value) continue;
            const int universe = universeFromText(value.get());
            // Zero is the answer for a text that names no universe, so it can never be written as
            // a value.
            if (universe == 0) {
                addError(stderr, "Unknown universe of '%s' specified\n", value.get());
                return fail_grid(*this);
            }
            dprintf(D_FULLDEBUG, "Adding %s = %d\n", attribute.c_str(), universe);
            writeJobInt(attribute.c_str(), universe);
            continue;
        }
        // A key whose rest fits no row runs through the loop without effect, so no attribute is
        // written for it and it is no error.
        for (const RemoteRow& row : kRemoteRows) {
            if (!names_row(row, rest)) continue;
            const std::string attribute = prefix + row.attribute;
            const std::string alias = row.alias ? prefix + row.alias : std::string();
            MallocText value(expandedValue((prefix + row.key).c_str(), row.alias ? alias.c_str() : nullptr));
            // For a key such as Remote_GridResource the first lookup asks for Remote_grid_resource
            // and finds nothing; this one then finds the attribute spelling.
            if (!value) value.reset(expandedValue(attribute.c_str()));
            // Nothing to send: a null value would only hide the remote
            // system's own default.
            if (!value) break;
            dprintf(D_FULLDEBUG, "Adding %s = %s\n", attribute.c_str(), value.get());
            writeJobString(attribute.c_str(), value.get());
            break;
        }
    }
    return abortCode;
}

// Runs for jobs of any universe. The proxy is settled first, then its delegation lifetime, then
// the MyProxy keywords.
int SubmitHash::applyProxy() {
    if (abortCode) return abortCode;
    bool required = false;
    // These four grid types need a proxy in any case, so use_x509userproxy is not even read for
    // them; other jobs get the default proxy only by asking for it.
    if (jobUniverse == kUniverseGrid && (is_grid_type(gridType, "gt2") || is_grid_type(gridType, "gt5") ||
                                         is_grid_type(gridType, "cream") || is_grid_type(gridType, "nordugrid"))) {
        required = true;
    } else {
        required = boolValue("use_x509userproxy", nullptr, false);
    }
    MallocText proxy(expandedValue("x509userproxy"));
    // Catches a use_x509userproxy that is not a boolean. boolValue answers true then, and without
    // this return the default proxy would be searched for.
    if (abortCode) return abortCode;
    // A proxy that is named is written even when none is required. Its path is made absolute but
    // not opened here.
    if (proxy) {
        writeJobString("x509userproxy", fullPath(proxy.get(), true));
    } else if (required) {
        // The default file name comes from outside the description, so the read is noted before it
        // is made.
        noteOutsideRead();
        MallocText default_proxy(x509_proxy_default_filename());
        if (!default_proxy) {
            addError(stderr, "Can't determine proxy filename\nX509 user proxy is required for this job.\n");
            return fail_grid(*this);
        }
        writeJobString("x509userproxy", default_proxy.get());
    }

    MallocText lifetime(expandedValue("delegate_job_gsi_credentials_lifetime", "DelegateJobGSICredentialsLifetime"));
    if (lifetime) {
        // strtoll sets errno on overflow but does not clear it on success, so a value left by an
        // earlier call would look like an overflow.
        errno = 0;
        char* end = nullptr;
        const long long seconds = std::strtoll(lifetime.get(), &end, 10);
        // Refuses a text without digits, one with anything after the number, and one out of range.
        // "3600" passes; "3600s" stops at the "s", and "60*60" stops at the "*", since the value
        // is not evaluated as an expression.
        if (end == lifetime.get() || *end != '\0' || errno == ERANGE) {
            addError(stderr, "invalid integer setting %s = %s\n", "delegate_job_gsi_credentials_lifetime",
                     lifetime.get());
            return fail_grid(*this);
        }
        writeJobInt("DelegateJobGSICredentialsLifetime", seconds);
    }

    for (const char* name : {"MyProxyHost", "MyProxyServerDN", "MyProxyCredentialName"}) {
        copy_string_keyword(*this, name, nullptr, name);
    }
    // The member outlives the call: a password already there wins over the keyword, which is then
    // not looked up, and one read here serves later calls on the same object.
    if (myProxyPassword.empty()) {
        // Written as given; one pair of enclosing double quotes is how
        // users have long written it and is not part of the password.
        MallocText password(expandedValue("MyProxyPassword"));
        if (password) myProxyPassword = trim_and_unquote(password.get());
    }
    if (!myProxyPassword.empty()) writeJobString("MyProxyPassword", myProxyPassword.c_str());
    // Written as expressions and not as strings, so that "3600" reaches the record as a number.
    for (const char* name : {"MyProxyRefreshThreshold", "MyProxyNewProxyLifetime"}) {
        MallocText value(expandedValue(name));
        if (value) writeJobExpr(name, value.get());
    }
    return abortCode;
}
