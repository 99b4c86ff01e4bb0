// The grid-job keyword steps (grid resource and the keywords of each grid
// type, remote attributes, proxy and MyProxy keywords), through whole job
// builds.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/submit/submit_job_fixture.h"
#include "varkel_utils/submit/submit_utils.h"

namespace submit_test {
namespace {

// Feeds short grid job descriptions to the submit engine and checks one attribute of the resulting
// record, or the text of the refusal, for each table row. Rows start from a common text and add
// the keywords under test; checkCases takes those that must build and expectError those that must
// fail. Tests that need real files or several looks at one record build it themselves, resetting
// first, then changing engine settings, then calling job. The last test follows a finished record
// on into the printers and the debug log.
const char kGrid[] = "universe = grid\nexecutable = /bin/true\n";
// The least an EC2 job needs to build: a resource with a service URL, two key files and an image
// id. The failure rows of the EC2 test start from less than this and add one keyword at a time.
const char kEc2[] =
    "universe = grid\nexecutable = /bin/true\ngrid_resource = ec2 https://ec2.example.org\n"
    "ec2_access_key_id = access.key\nec2_secret_access_key = secret.key\nec2_ami_id = ami-1\n";

// Adds nothing to the prefix, so the lines of each job bring their own executable, mostly by way
// of kGrid or kEc2.
class SubmitGridTest : public SubmitJobFixture {
protected:
    // Job 1.0 of the lines with the file-open tests on.
    compat_lodax::Lodax* jobOpeningFiles(const std::string& lines) {
        reset();
        // Set between the reset and the build, since it has to hold while the file keywords are
        // processed.
        hash_.skipFileOpenTests = false;
        return job(lines);
    }
};

TEST_F(SubmitGridTest, GridResourceAndGlobusKeywords) {
    // A gt2 job is refused without a proxy, so these rows name one even where the proxy is not
    // what they test.
    const std::string gt2 = std::string(kGrid) + "x509userproxy = proxy.pem\ngrid_resource = gt2 host/jobmanager\n";
    // Leaves the resource to the rows. In "host:8443/cream-pbs-long" the part after the slash is
    // taken apart: the service path is put in and "pbs" and "long" follow as separate words. With
    // a further word such as "extra" the resource is left as written.
    const std::string cream = std::string(kGrid) + "x509userproxy = proxy.pem\n";
    // The lines are std::string because they are joined at run time; a plain pointer into the
    // joined temporary would dangle once the table is built.
    const struct {
        std::string lines;
        const char* attribute;
        const char* expected;
    } cases[] = {
        {gt2, "GridResource", "\"gt2 host/jobmanager\""},
        {gt2, "GlobusStatus", "32"},
        {gt2, "NumGlobusSubmits", "0"},
        {gt2, "GlobusResubmit", "false"},
        {gt2, "WantClaiming", "false"},
        {gt2, "UseGridShell", "(absent)"},
        {gt2 + "globus_resubmit = NumGlobusSubmits < 3\ngridshell = True\n", "GlobusResubmit", "NumGlobusSubmits < 3"},
        {gt2 + "gridshell = true\n", "UseGridShell", "true"},
        {gt2 + "gridshell = false\n", "UseGridShell", "(absent)"},
        {gt2 + "globus_rsl = (queue=long)\nbatch_queue = long\n", "GlobusRSL", "\"(queue=long)\""},
        {gt2 + "globus_rematch = NumGlobusSubmits > 1\n", "Rematch", "NumGlobusSubmits > 1"},
        {std::string(kGrid) + "grid_resource = batch pbs\n", "GlobusStatus", "(absent)"},
        {std::string(kGrid) + "grid_resource = batch pbs\n", "GlobusResubmit", "(absent)"},
        {std::string(kGrid) + "grid_resource = batch pbs\n", "WantClaiming", "false"},
        {std::string(kGrid) + "grid_resource = batch $$(Queue)\n", "Matched", "false"},
        {std::string(kGrid) + "grid_resource = batch $$(Queue)\n", "MaxHosts", "1"},
        {cream + "grid_resource = cream host:8443/cream-pbs-long\n", "GridResource",
         "\"cream host:8443/ce-cream/services/CREAM2 pbs long\""},
        {cream + "grid_resource = cream https://host:8443/cream-lsf-short\n", "GridResource",
         "\"cream https://host:8443/ce-cream/services/CREAM2 lsf short\""},
        {cream + "grid_resource = cream host:8443/cream-pbs-long extra\n", "GridResource",
         "\"cream host:8443/cream-pbs-long extra\""},
        {std::string(kGrid) + "grid_resource = unicore host\nkeystore_file = k\nkeystore_alias = a\n"
                              "keystore_passphrase_file = p\n",
         "KeystoreAlias", "\"a\""},
        {std::string("universe = vanilla\nexecutable = /bin/true\ngrid_resource = gt2 host\n"), "GridResource",
         "(absent)"},
    };
    // UseGridShell is written for true and left out for false. The Globus attributes appear for
    // gt2 and not for batch, while WantClaiming is false for both. In a vanilla job grid_resource
    // leaves no trace.
    checkCases(cases);

    // The keystore rows each add the keyword that the row before was missing, which pins the order
    // of the checks as well as their texts. "EC2" in capitals is recognized like the lower-case
    // type.
    const struct {
        std::string lines;
        const char* error;
    } errors_cases[] = {
        {std::string(kGrid) + "grid_resource = EC2\n", "EC2 grid jobs require a service URL\n"},
        {std::string(kGrid) + "grid_resource = unicore host\n",
         "Unicore grid jobs require a keystore_file parameter\n"},
        {std::string(kGrid) + "grid_resource = unicore host\nkeystore_file = k\n",
         "Unicore grid jobs require a keystore_alias parameter\n"},
        {std::string(kGrid) + "grid_resource = unicore host\nkeystore_file = k\nkeystore_alias = a\n",
         "Unicore grid jobs require a keystore_passphrase_file parameter\n"},
        {std::string(kGrid) + "grid_resource = gce https://gce.example.org\n",
         "GCE jobs require a \"gce_image\" parameter\n"},
        {std::string(kGrid) + "grid_resource = gce https://gce.example.org\ngce_image = img\n",
         "GCE jobs require a \"gce_machine_type\" parameter\n"},
        {std::string(kGrid) + "grid_resource = azure https://azure.example.org\n",
         "\nERROR: Azure jobs require an \"azure_image\" parameter\n"},
        {std::string(kGrid) + "grid_resource = azure https://azure.example.org\nazure_image = i\n"
                              "azure_location = l\nazure_size = s\nazure_admin_username = u\n",
         "\nERROR: Azure jobs require an \"azure_admin_key\" parameter\n"},
        {std::string(kGrid) + "grid_resource = boinc https://boinc.example.org\n",
         "BOINC jobs require a \"boinc_authenticator_file\" parameter\n"},
    };
    for (const auto& c : errors_cases) expectError(c.lines.c_str(), c.error);
}

TEST_F(SubmitGridTest, Ec2Keywords) {
    // A std::string copy, because the character array and a literal cannot be joined with a plus
    // sign.
    const std::string ec2 = kEc2;
    // File keywords come back as full paths, here under /tmp, whereas the image id is kept as
    // given. Without a name tag the executable serves as EC2TagName, and EC2TagNames stays absent
    // as the user listed no tags.
    const Case cases[] = {
        {kEc2, "EC2AccessKeyId", "\"/tmp/access.key\""},
        {kEc2, "EC2SecretAccessKey", "\"/tmp/secret.key\""},
        {kEc2, "EC2AmiID", "\"ami-1\""},
        {kEc2, "EC2TagName", "\"/bin/true\""},
        {kEc2, "EC2TagNames", "(absent)"},
        {kEc2, "GlobusStatus", "(absent)"},
    };
    checkCases(cases);

    // A listed parameter "a.b" is looked up as ec2_parameter_a_b, with the dot turned into an
    // underscore, but EC2ParamNames keeps the dot. Parameters or tags that are set without being
    // listed are added to the names: "a.b" and a stray c give "a.b, c".
    const struct {
        std::string lines;
        const char* attribute;
        const char* expected;
    } more[] = {
        {ec2 + "ec2_keypair_file = kp.pem\n", "EC2KeyPairFile", "\"/tmp/kp.pem\""},
        {ec2 + "ec2_key_pair_file = kp.pem\n", "EC2KeyPairFile", "\"/tmp/kp.pem\""},
        {ec2 + "ec2_keyp_air = pair\n", "EC2KeyPair", "\"pair\""},
        {ec2 + "ec2_keypair = pair\nec2_keypair_file = kp.pem\n", "EC2KeyPair", "\"pair\""},
        {ec2 + "ec2_keypair = pair\nec2_keypair_file = kp.pem\n", "EC2KeyPairFile", "(absent)"},
        {ec2 + "ec2_ebs_volumes = vol-1:hda1, vol-2:hda2\nec2_availability_zone = z\n", "EC2ElasticBlockStorageVolumes",
         "\"vol-1:hda1, vol-2:hda2\""},
        {ec2 + "ec2_user_data_file = data.txt\n", "EC2UserDataFile", "\"/tmp/data.txt\""},
        {ec2 + "ec2_iam_profile_arn = arn\nec2_iam_profile_name = name\n", "EC2IamProfileName", "(absent)"},
        {ec2 + "ec2_iam_profile_name = name\n", "EC2IamProfileName", "\"name\""},
        {ec2 + "ec2_parameter_names = a.b\nec2_parameter_a_b = $(Cluster) x\n", "EC2Param_a_b", "\"$(Cluster) x\""},
        {ec2 + "ec2_parameter_names = a.b\nec2_parameter_a_b = 1\n", "EC2ParamNames", "\"a.b\""},
        {ec2 + "ec2_parameter_names = a.b\nec2_parameter_c = 1\n", "EC2ParamNames", "\"a.b, c\""},
        {ec2 + "ec2_tag_Owner = bob\n", "EC2TagOwner", "\"bob\""},
        {ec2 + "ec2_tag_Owner = bob\n", "EC2TagNames", "\"Owner\""},
        {ec2 + "ec2_tag_Owner = bob\nEC2TagRole = web\n", "EC2TagNames", "\"Owner,Role\""},
        {ec2 + "ec2_tag_names = Owner, Name\nEC2TagOwner = bob\nec2_tag_Name = box\n", "EC2TagName", "\"box\""},
        {ec2 + "ec2_tag_names = Owner, Name\nEC2TagOwner = bob\n", "EC2TagNames", "\"Owner,Name\""},
        {ec2 + "WantNameTag = false\n", "EC2TagName", "(absent)"},
        {ec2 + "gce_metadata = a=1,b=2 ,c=3\n", "GceMetadata", "\"a=1,b=2,c=3\""},
        {ec2 + "gce_preemptible = true\n", "GcePreemptible", "true"},
        {ec2 + "gce_json_file = g.json\n", "GceJsonFile", "\"/tmp/g.json\""},
    };
    // Where both a key pair and a key pair file are given, the pair wins and the file is left out;
    // the profile ARN wins over the profile name in the same way. The gce keywords are copied for
    // an EC2 job too.
    checkCases(more);

    // The first three rows supply the required keywords one after another, so each fails on the
    // next one missing. A volume needs a device after a colon, so "vol-1" alone is refused, and
    // "vol-1:hda1" still needs a zone.
    const struct {
        std::string lines;
        const char* error;
    } failures[] = {
        {std::string(kGrid) + "grid_resource = ec2 https://ec2.example.org\n",
         "EC2 jobs require a \"ec2_access_key_id\" parameter\n"},
        {std::string(kGrid) + "grid_resource = ec2 https://ec2.example.org\nec2_access_key_id = a\n",
         "EC2 jobs require a ec2_secret_access_key parameter\n"},
        {std::string(kGrid) + "grid_resource = ec2 https://ec2.example.org\nec2_access_key_id = a\n"
                              "ec2_secret_access_key = b\n",
         "EC2 jobs require a \"ec2_ami_id\" parameter\n"},
        {ec2 + "ec2_ebs_volumes = vol-1\nec2_availability_zone = z\n",
         "'ec2_ebs_volumes' has incorrect format.\nThe format shoud be like \"<instance_id>:<devicename>\"\n"
         "e.g.> For single volume: ec2_ebs_volumes = vol-35bcc15e:hda1\n"
         "      For multiple disks: ec2_ebs_volumes = vol-35bcc15e:hda1,vol-35bcc16f:hda2\n"},
        {ec2 + "ec2_ebs_volumes = vol-1:hda1\n", "'ec2_ebs_volumes' requires 'ec2_availability_zone'\n"},
    };
    for (const auto& c : failures) expectError(c.lines.c_str(), c.error);
}

TEST_F(SubmitGridTest, Ec2WarningsAndUnusedParameters) {
    reset();
    // Both conflicting pairs go into one job that must still build, since these conflicts are
    // warnings and not refusals.
    ASSERT_NE(job(std::string(kEc2) + "ec2_keypair = pair\nec2_keypair_file = kp.pem\nec2_iam_profile_arn = arn\n"
                                      "ec2_iam_profile_name = n\nec2_parameter_names = a.b\nec2_parameter_a_b = 1\n"),
              nullptr)
        << errors();
    // Called after the build, because what counts as unused depends on which keywords the build
    // has read. Its reports are looked for on the error stack below.
    hash_.warnUnusedVariables(stderr, "test");
    const std::string reported = errors();
    EXPECT_NE(reported.find("EC2 job(s) contain both ec2_keypair && ec2_keypair_file, ignoring ec2_keypair_file\n"),
              std::string::npos)
        << reported;
    EXPECT_NE(reported.find("EC2 job(s) contain both ec2_iam_profile_arn and ec2_iam_profile_name; ignoring "
                            "ec2_iam_profile_name.\n"),
              std::string::npos);
    // This keyword is reached through a name put together from ec2_parameter_names, and it must
    // count as used all the same.
    EXPECT_EQ(reported.find("ec2_parameter_a_b"), std::string::npos) << reported;
}

TEST_F(SubmitGridTest, FileKeywordsAreOpenedAndMustNotBeDirectories) {
    const std::string dir = make_temp_dir("grid_files");
    std::ofstream(dir + "/access.key") << "id\n";
    std::ofstream(dir + "/secret.key") << "secret\n";
    // Replaces the whole prefix, so relative file names resolve in the new directory; the
    // executable line comes from kGrid.
    prefix_ = "initialdir = " + dir + "\n";
    // Stops short of the two key files, so that each row can give a good, missing or directory
    // path for them.
    const std::string base = std::string(kGrid) + "grid_resource = ec2 https://ec2.example.org\nec2_ami_id = a\n";

    compat_lodax::Lodax* record =
        jobOpeningFiles(base + "ec2_access_key_id = access.key\nec2_secret_access_key = secret.key\n");
    ASSERT_NE(record, nullptr) << errors();
    // The record holds the full path, not the relative name that was written.
    EXPECT_EQ(str(*record, "EC2AccessKeyId"), dir + "/access.key");

    // Each file is opened as its keyword is reached: the missing access key is reported although
    // the secret key is not given at all, and the gce directory is reported before the missing
    // image.
    const struct {
        std::string lines;
        std::string error;
    } failures[] = {
        {base + "ec2_access_key_id = " + dir + "\nec2_secret_access_key = secret.key\n", dir + " is a directory\n"},
        {base + "ec2_access_key_id = missing.key\n",
         "Failed to open public key file " + dir + "/missing.key (No such file or directory)\n"},
        {base + "ec2_access_key_id = access.key\nec2_secret_access_key = missing\n",
         "Failed to open private key file " + dir + "/missing (No such file or directory)\n"},
        {base + "ec2_access_key_id = access.key\nec2_secret_access_key = secret.key\nec2_user_data_file = no\n",
         "Failed to open user data file " + dir + "/no (No such file or directory)\n"},
        {std::string(kGrid) + "grid_resource = gce https://g\ngce_auth_file = " + dir + "\n",
         dir + " is a directory\n"},
        {std::string(kGrid) + "grid_resource = boinc https://b\nboinc_authenticator_file = none\n",
         "Failed to open authenticator file " + dir + "/none (No such file or directory)\n"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.lines);
        // Goes through jobOpeningFiles, as these failures depend on the file-open tests being on.
        EXPECT_EQ(jobOpeningFiles(c.lines), nullptr);
        EXPECT_NE(errors().find(c.error), std::string::npos) << errors();
    }
}

// A Remote_ keyword is handled like the plain one, and the result is stored under the attribute
// name with the same number of prefixes. Remote_Remote_universe = vanilla thus becomes
// Remote_Remote_JobUniverse with the number 5, and grid gives 9.
TEST_F(SubmitGridTest, RemoteAttributes) {
    const char* vanilla = "executable = /bin/true\n";
    const struct {
        std::string lines;
        const char* attribute;
        const char* expected;
    } cases[] = {
        {std::string(vanilla) + "Remote_Remote_universe = vanilla\n", "Remote_Remote_JobUniverse", "5"},
        {std::string(vanilla) + "remote_JobUniverse = grid\n", "Remote_JobUniverse", "9"},
        {std::string(vanilla) + "Remote_globus_rsl = (a=b)\n", "Remote_GlobusRSL", "\"(a=b)\""},
        {std::string(vanilla) + "Remote_Remote_NordugridRSL = (c=d)\n", "Remote_Remote_NordugridRSL", "\"(c=d)\""},
        {std::string(vanilla) + "Remote_grid_resource = batch pbs\n", "Remote_GridResource", "\"batch pbs\""},
        {std::string(vanilla) + "Remote_grid_resource =\n", "Remote_GridResource", "(absent)"},
        {std::string(vanilla) + "Remote_Other = 1\n", "Remote_Other", "(absent)"},
    };
    // The prefix is accepted in lower case as well. An empty value sets no attribute, and a name
    // that is not a known keyword, such as Remote_Other, is not copied.
    checkCases(cases);
    // The universe name is checked even behind the prefix, so an unknown one refuses the job here
    // and is not left for the remote side to find.
    expectError((std::string(vanilla) + "Remote_universe = nowhere\n").c_str(),
                "Unknown universe of 'nowhere' specified\n");
}

TEST_F(SubmitGridTest, ProxyAndMyProxyKeywords) {
    const std::string vanilla = "executable = /bin/true\n";
    // A password is text whatever it looks like: "#" starts no comment, "x || y" is no expression,
    // and one pair of surrounding quotes is dropped, so "abc" with and without them gives the same
    // value. The lifetime, in contrast, stays an expression, 12 * 60.
    const struct {
        std::string lines;
        const char* attribute;
        const char* expected;
    } cases[] = {
        {vanilla + "x509userproxy = proxy.pem\n", "x509userproxy", "\"/tmp/proxy.pem\""},
        {vanilla + "use_x509userproxy = true\nx509userproxy = /p/x\n", "x509userproxy", "\"/p/x\""},
        {vanilla, "x509userproxy", "(absent)"},
        {vanilla + "delegate_job_gsi_credentials_lifetime = 3600\n", "DelegateJobGSICredentialsLifetime", "3600"},
        {vanilla + "DelegateJobGSICredentialsLifetime = -1\n", "DelegateJobGSICredentialsLifetime", "-1"},
        {vanilla + "MyProxyHost = myproxy.example.org:7512\n", "MyProxyHost", "\"myproxy.example.org:7512\""},
        {vanilla + "MyProxyServerDN = /CN=proxy\n", "MyProxyServerDN", "\"/CN=proxy\""},
        {vanilla + "MyProxyCredentialName = cred\n", "MyProxyCredentialName", "\"cred\""},
        {vanilla + "MyProxyPassword = a#b\n", "MyProxyPassword", "\"a#b\""},
        {vanilla + "MyProxyPassword = \"abc\"\n", "MyProxyPassword", "\"abc\""},
        {vanilla + "MyProxyPassword = abc\n", "MyProxyPassword", "\"abc\""},
        {vanilla + "MyProxyPassword = x || y\n", "MyProxyPassword", "\"x || y\""},
        {vanilla + "MyProxyRefreshThreshold = 600\n", "MyProxyRefreshThreshold", "600"},
        {vanilla + "MyProxyNewProxyLifetime = 12 * 60\n", "MyProxyNewProxyLifetime", "12 * 60"},
    };
    checkCases(cases);

    // One text for three causes: a gt2 resource, a nordugrid resource, and use_x509userproxy
    // without a path.
    const char kProxyRequired[] = "Can't determine proxy filename\nX509 user proxy is required for this job.\n";
    expectError((std::string(kGrid) + "grid_resource = gt2 host/jobmanager\n").c_str(), kProxyRequired);
    expectError((std::string(kGrid) + "grid_resource = nordugrid host\n").c_str(), kProxyRequired);
    expectError((vanilla + "use_x509userproxy = true\n").c_str(), kProxyRequired);
    // The whole value has to be a number; "36x" is refused and not read as 36.
    expectError((vanilla + "delegate_job_gsi_credentials_lifetime = 36x\n").c_str(),
                "invalid integer setting delegate_job_gsi_credentials_lifetime = 36x\n");
}

TEST_F(SubmitGridTest, MyProxyPasswordIsNeverPrinted) {
    reset();
    compat_lodax::Lodax* record = job("executable = /bin/true\nMyProxyPassword = s3cret#1\nMyProxyHost = h\n");
    ASSERT_NE(record, nullptr) << errors();
    // The record itself must keep the complete password, including the part after "#", as the
    // checks below are about what is printed and not about what is stored.
    EXPECT_EQ(str(*record, "MyProxyPassword"), "s3cret#1");
    EXPECT_FALSE(IsPrivateAttribute("MyProxyPassword"));  // it still travels to the daemons

    std::string printed;
    formatAd(printed, *record);
    EXPECT_EQ(printed.find("s3cret"), std::string::npos) << printed;
    // Another attribute has to show up, otherwise an empty print would pass the check above.
    EXPECT_NE(printed.find("MyProxyHost"), std::string::npos);
    std::string sorted;
    formatAdSorted(sorted, *record);
    EXPECT_EQ(sorted.find("s3cret"), std::string::npos);
    std::string with_private;
    formatAdWithPrivate(with_private, *record);
    // Asking for the private attributes brings the password out, which proves that the two prints
    // before left it out on purpose and did not merely miss it.
    EXPECT_NE(with_private.find("s3cret#1"), std::string::npos);

    // A configured log without outputs writes to standard error.
    set_debug_flags("D_FULLDEBUG", 0);
    mark_debug_log_configured();
    // The capture opens after the log has been set up and right before the one call whose output
    // matters.
    testing::internal::CaptureStderr();
    logAd(D_FULLDEBUG, *record, false);
    const std::string logged = testing::internal::GetCapturedStderr();
    // The log settings are global, so they are undone before the checks and do not reach the tests
    // that follow.
    reset_debug_log();
    // Shows that the record really was logged; without this the missing password below would prove
    // nothing.
    EXPECT_NE(logged.find("MyProxyHost"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
}

}  // namespace
}  // namespace submit_test
