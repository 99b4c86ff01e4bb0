// Job ids: parsing table, the text forms and id lists.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "varkel_utils/jobs/job_id.h"
#include "varkel_utils/strings/mystring.h"

TEST(JobId, ParseTable) {
    // The value 99 marks an output the parser never wrote. "12a" leaves both numbers at 99, while
    // "12.x" also fails but has already stored cluster 12 and proc -1, so a caller must not read
    // the outputs as untouched after a failure.
    struct Case {
        const char* text;
        bool ok;
        int cluster, proc;
        // In " 7.1 " the leading blank is consumed and the trailing one is not, which puts the end
        // at 4.
        int end;  // offset of the end pointer
    } cases[] = {
        {"12", true, 12, -1, 2},
        {"12.", true, 12, -1, 3},
        {"12.3", true, 12, 3, 4},
        {"12.-3", true, 12, -3, 5},
        {"12.x", false, 12, -1, 3},
        {"-1", false, -1, -1, 2},
        {"-1.2", true, -1, 2, 4},
        {"12,13", true, 12, -1, 2},
        {"12.3,4", false, 12, 3, 4},
        {"12a", false, 99, 99, 2},
        {".5", true, 0, 5, 2},
        {" 7.1 ", true, 7, 1, 4},
        {"7. ", true, 7, -1, 2},
        {"", false, 99, 99, 0},
        {"x", false, 99, 99, 0},
        {"12.-", false, 12, -1, 3},
        {"99999999999.1", false, 99, 99, 11},
        {"1.99999999999", false, 1, -1, 13},
    };
    for (const Case& c : cases) {
        int cluster = 99, proc = 99;
        // Starting from null lets the check below prove that the end pointer is set on failures
        // too, even for empty text, where it equals the start.
        const char* end = nullptr;
        EXPECT_EQ(parse_job_id(c.text, &cluster, &proc, &end), c.ok) << c.text;
        EXPECT_EQ(cluster, c.cluster) << c.text;
        EXPECT_EQ(proc, c.proc) << c.text;
        ASSERT_NE(end, nullptr) << c.text;
        EXPECT_EQ(end - c.text, c.end) << c.text;
    }
    // Null text is a plain failure, and each output pointer is optional.
    EXPECT_FALSE(parse_job_id(nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(parse_job_id("3.4", nullptr, nullptr, nullptr));
}

TEST(JobId, FromTextLeavesFailuresUnset) {
    // Parsing this text directly yields cluster 12 along with the failure; here the partial result
    // is dropped and both halves read -1.
    JobIdPair id = job_id_from_text("12.x");
    EXPECT_EQ(id.cluster, -1);
    EXPECT_EQ(id.proc, -1);
    id = job_id_from_text("4.2");
    EXPECT_TRUE(job_id_equal(id, JobIdPair{4, 2}));
    job_id_unset(id);
    EXPECT_TRUE(job_id_equal(id, JobIdPair{}));
    // The hash is cluster times 1013 plus proc, here 2 * 1013 + 3 = 2029.
    EXPECT_EQ(hash_job_id(JobIdPair{2, 3}), 2u * 1013u + 3u);
}

TEST(JobId, TextForms) {
    // The longest pair, two minimum ints of 11 characters each and a dot, takes 23 characters plus
    // the terminator, so 32 bytes are enough.
    char buffer[32];
    // A negative proc puts a zero in front of a positive cluster, giving "05.-1", while proc 7
    // gives a plain "5.7".
    job_id_to_buffer(5, -1, buffer);
    EXPECT_STREQ(buffer, "05.-1");
    job_id_to_buffer(JobIdPair{5, 7}, buffer);
    EXPECT_STREQ(buffer, "5.7");
    EXPECT_EQ(job_id_to_std_string(JobIdPair{12, -1}), "012.-1");
    // The minimum int is written as a subtraction because 2147483648 does not fit in an int
    // literal. No zero is added before a negative cluster.
    EXPECT_EQ(job_id_to_std_string(JobIdPair{-2147483647 - 1, -2147483647 - 1}), "-2147483648.-2147483648");
    MyString text;
    // Unlike the buffer and std::string forms, this one adds no leading zero for a negative proc.
    job_id_to_mystring(JobIdPair{5, -1}, text);
    EXPECT_STREQ(text.c_str(), "5.-1");
}

TEST(JobId, ListRoundTrip) {
    std::unique_ptr<JobIdList> list(job_id_list_from_text("1.0, 2.1 x 3"));
    // The unreadable word "x" still takes a slot, as -1.-1, so later ids keep their positions;
    // four slots make the last index 3.
    ASSERT_EQ(list->lastIndex(), 3);
    // The old content must be replaced, not appended to.
    MyString text("stale");
    job_id_list_to_text(list.get(), text);
    EXPECT_STREQ(text.c_str(), "1.0,2.1,-1.-1,3.-1");

    std::unique_ptr<JobIdList> again(job_id_list_from_text(text));
    MyString text2;
    job_id_list_to_text(again.get(), text2);
    EXPECT_STREQ(text2.c_str(), "1.0,2.1,-1.-1,3.-1");

    // Growing past the initial size keeps every slot.
    std::string many;
    // Slot i holds i.(i % 3), so slot 150 must read 150.0 after the list has grown.
    for (int i = 0; i < 200; ++i) many += std::to_string(i) + "." + std::to_string(i % 3) + " ";
    std::unique_ptr<JobIdList> big(job_id_list_from_text(many.c_str()));
    EXPECT_EQ(big->lastIndex(), 199);
    EXPECT_TRUE(job_id_equal((*big)[150], JobIdPair{150, 0}));

    std::unique_ptr<JobIdList> empty(job_id_list_from_text(""));
    // The text still holds the earlier list here, so the empty result shows that it is cleared
    // even when there is nothing to write.
    job_id_list_to_text(empty.get(), text);
    EXPECT_STREQ(text.c_str(), "");
    job_id_list_to_text(nullptr, text);
    EXPECT_STREQ(text.c_str(), "");
}
