// The JSON text: strings of any bytes come out as plain ASCII that a JSON parser reads
// back to the same characters, numbers that JSON cannot hold come out as null.
#include <gtest/gtest.h>

#include <math.h>

#include <string>

#include "report/json_text.h"

namespace {

// Writes texts and values into JsonText buffers and compares the characters produced with
// literals. The json_ calls append in the order the text should have, and the result is read
// through data and length, not as a terminated string. A growing buffer goes to json_release at
// the end, so the string helper copies the text out before it lets the buffer go.
std::string as_json_string(const std::string& bytes) {
    JsonText json;
    json_string_bytes(&json, bytes.data(), bytes.size());
    std::string text(json.data, json.length);
    json_release(&json);
    return text;
}

struct StringCase {
    const char* what;
    std::string bytes;
    const char* json;
};

TEST(JsonText, StringsAreEscapedIntoAscii) {
    // A std::string built from a bare literal would stop at the \x00, so the control-byte case
    // gives its length of 6 and keeps the NUL and the \x7f behind it.
    const StringCase cases[] = {
        {"plain text stays as it is", "gw.home.example", "\"gw.home.example\""},
        {"a quote and a backslash are escaped", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line ends and tabs take their short escapes", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {"other control bytes become \\u00XX", std::string("\x1b[2J\x00\x7f", 6), "\"\\u001b[2J\\u0000\\u007f\""},
        {"a byte of 0x80 or above is the Latin-1 character of its value", "\xc3\xa9\xff",
         "\"\\u00c3\\u00a9\\u00ff\""},
        {"the owner's escaped form keeps its backslashes", "a\\027b", "\"a\\\\027b\""},
        {"an empty text is an empty string", "", "\"\""},
    };
    for (const StringCase& c : cases) EXPECT_EQ(as_json_string(c.bytes), c.json) << c.what;
}

TEST(JsonText, NullTextsAndNumbers) {
    JsonText json;
    json_string(&json, nullptr);
    json_raw(&json, " ");
    json_fixed3(&json, 1.0424);
    json_raw(&json, " ");
    json_fixed3(&json, INFINITY);
    json_raw(&json, " ");
    json_number(&json, 0.011f);
    json_raw(&json, " ");
    json_number(&json, NAN);
    json_raw(&json, " ");
    json_int(&json, -3);
    json_raw(&json, " ");
    json_bool(&json, true);
    EXPECT_EQ(std::string(json.data, json.length), "null 1.042 null 0.011 null -3 true");
    json_release(&json);
}

TEST(JsonText, GrowsPastItsFirstRoomAndAFixedAreaFailsInstead) {
    JsonText json;
    std::string long_text(10000, 'x');
    json_string(&json, long_text.c_str());
    EXPECT_FALSE(json.failed);
    // The two quotes count as well: 10000 characters give a length of 10002.
    EXPECT_EQ(json.length, long_text.size() + 2);
    json_release(&json);

    char room[8];
    // The ninth character has no room in these 8 bytes. The area is a local array, so it is not
    // passed to json_release.
    JsonText fixed{room, 0, sizeof room, false, true};
    json_raw(&fixed, "123456789");
    EXPECT_TRUE(fixed.failed);
}

}  // namespace
