// Notification mail: every missing setting, refused addresses, and the
// exact argument vector and message text a test mail program receives.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>

#include "varkel_utils/log/log_capture.h"
#include "varkel_utils/process/email.h"
#include "varkel_utils/identity/local_hostname.h"

namespace {

// Runs the mail functions against a shell script that stands in for the mail program and records
// what it was given. Each case sets parameters, opens a message, sometimes writes text to it, and
// closes it before comparing the recorded files with the expected text. The close has to come
// before the reading, because the script's cat copies its input until the stream ends. Cases that
// expect a refusal look for a null stream and the logged reason instead.
class EmailTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        // The test mail program: its arguments one per line, its standard
        // input as it came.
        mailer_ = path("fake_mail");
        // The shell creates the args file as soon as the script starts, even with no arguments, so
        // a missing args file proves that the mailer never ran.
        write_file(mailer_, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + path("args") +
                                "\"\ncat > \"" + path("body") + "\"\n");
        ASSERT_EQ(::chmod(mailer_.c_str(), 0755), 0);
    }
    // The text expected ahead of every message body; the host name is looked up at run time so
    // that the comparison holds on any machine.
    std::string intro() const {
        return "This is an automated email from the Varkel system\non machine \"" +
               std::string(local_full_hostname().c_str()) + "\".  Do not reply.\n\n";
    }
    std::string mailer_;
};

// Settings are supplied one at a time, so each call gets past the previous complaint and stops at
// the next.
TEST_F(EmailTest, MissingSettingsOpenNothing) {
    param_table_set("MAIL", "");  // no mail program configured, not even the compiled one
    EXPECT_EQ(email_open("a@x", "s"), nullptr);
    EXPECT_TRUE(logged("Trying to email, but SMTP_SERVER not specified in config file\n"));
    param_table_set("SMTP_SERVER", "smtp.example");
    EXPECT_EQ(email_admin_open("s"), nullptr);
    EXPECT_TRUE(logged("Trying to email, but VARKEL_ADMIN not specified in config file\n"));
    // Only separators, so no address remains. MAIL is still empty here, which shows that the
    // address list is checked before the mail program.
    EXPECT_EQ(email_open(" , ,", "s"), nullptr);
    EXPECT_TRUE(logged("Trying to email, but address list is empty\n"));
    EXPECT_EQ(email_open("a@x", "s"), nullptr);
    EXPECT_TRUE(logged("Trying to email, but MAIL and SENDMAIL not specified in config file\n"));
    param_table_set("VARKEL_DEVELOPERS", "None");
    // With a working mailer set, only the developers value "None" is left to stop the message.
    param_table_set("MAIL", mailer_.c_str());
    EXPECT_EQ(email_developers_open("s"), nullptr);
    EXPECT_FALSE(exists(path("args")));
}

TEST_F(EmailTest, AnAddressThatWouldBeAnOptionIsRefused) {
    param_table_set("SMTP_SERVER", "smtp.example");
    param_table_set("MAIL", mailer_.c_str());
    EXPECT_EQ(email_open("-oQ/tmp/evil, -X", "s"), nullptr);
    EXPECT_TRUE(logged("Refusing mail address that begins with '-': -oQ/tmp/evil\n"));
    EXPECT_TRUE(logged("Trying to email, but address list is empty\n"));
    EXPECT_FALSE(exists(path("args")));

    // A refused address drops out alone: "-evil,ok@x" still goes to ok@x. MAIL_FROM is unset, so
    // no -f pair appears.
    FILE* m = email_open("-evil,ok@x", "s");
    ASSERT_NE(m, nullptr);
    email_close(m);
    EXPECT_EQ(read_file(path("args")), "-s\n[Varkel] s\n-relay\nsmtp.example\nok@x\n");
}

TEST_F(EmailTest, MailProgramGetsTheExactMessage) {
    param_table_set("SMTP_SERVER", "smtp.example");
    param_table_set("MAIL", mailer_.c_str());
    param_table_set("MAIL_FROM", "pool@example");
    param_table_set("VARKEL_ADMIN", "admin@example");
    FILE* m = email_open("a@x, b@y", "Disk full");
    ASSERT_NE(m, nullptr);
    std::fputs("The disk is full.\n", m);
    email_close(m);
    EXPECT_EQ(read_file(path("args")), "-s\n[Varkel] Disk full\n-f\npool@example\n-relay\nsmtp.example\na@x\nb@y\n");
    EXPECT_EQ(read_file(path("body")), intro() + "The disk is full.\n" +
                                           "\n\n-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=\n"
                                           "Questions about this message or Varkel in general?\n"
                                           "Email address of the local Varkel administrator: admin@example\n"
                                           "The Official Varkel Homepage is " +
                                           kVarkelHomePage + "\n");
}

TEST_F(EmailTest, SendmailGetsHeadersWithoutControlBytesAndTheSignature) {
    param_table_set("SMTP_SERVER", "smtp.example");
    param_table_set("SENDMAIL", mailer_.c_str());
    param_table_set("MAIL_FROM", "pool@example");
    param_table_set("EMAIL_SIGNATURE", "-- the pool");
    // CR, LF and the byte 0x80 each become one space, so "bad\r\nBcc" turns into "bad  Bcc" and
    // stays inside the Subject line instead of starting a header of its own.
    FILE* m = email_open("a@x b@y", "bad\r\nBcc: evil@z\x80");
    ASSERT_NE(m, nullptr);
    email_close(m);
    // No address is on the command line: -t makes sendmail take the recipients from the To header.
    EXPECT_EQ(read_file(path("args")), "-t\n-i\n");
    EXPECT_EQ(read_file(path("body")), "From: pool@example\nSubject: [Varkel] bad  Bcc: evil@z \nTo: a@x, b@y\n\n" +
                                           intro() + "\n\n-- the pool\n");
}

TEST_F(EmailTest, AMailProgramThatCannotStartIsLogged) {
    param_table_set("SMTP_SERVER", "smtp.example");
    param_table_set("MAIL", path("no_such_mailer").c_str());
    EXPECT_EQ(email_open("a@x", "s"), nullptr);
    // Both lines are matched as one string, so they must be logged together and in this order.
    EXPECT_TRUE(logged("Failed to access email program \"" + path("no_such_mailer") + "\"\n" +
                       "Failed to launch mailer process: " + path("no_such_mailer") + "\n"));
}

}  // namespace
