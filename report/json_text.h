// A JSON text built in memory (RFC 8259): values appended in order, strings escaped so
// that the text is plain ASCII whatever bytes they hold.
#pragma once

#include <stddef.h>

// The text so far; grows as it is appended to. failed: memory ran out, the text is lost.
struct JsonText {
    char* data = nullptr;
    size_t length = 0;
    size_t room = 0;
    bool failed = false;
    bool fixed = false;  // data is memory of the caller's that must not grow
};

// Appends the bytes as they are (punctuation, keys known to need no escape).
void json_raw(JsonText* json, const char* text);

// Appends text as a JSON string, or null for a null text. Quotes, backslashes, control
// characters and DEL are escaped; a byte of 0x80 or above becomes \u00XX (the character
// of that Latin-1 value), so the text stays ASCII and valid UTF-8 and no byte is lost.
void json_string(JsonText* json, const char* text);

// The same for the first length bytes of text, 0 bytes included.
void json_string_bytes(JsonText* json, const char* text, size_t length);

// Appends a key and its colon: "key": (key is escaped like a string).
void json_key(JsonText* json, const char* key);

// Appends an integer, a number with three decimals (microseconds of milliseconds), a
// boolean. A number that is not finite has no JSON form and is written as null.
void json_int(JsonText* json, long long value);
void json_fixed3(JsonText* json, double value);
void json_fixed6(JsonText* json, double value);  // six decimals: microseconds of seconds
void json_number(JsonText* json, float value);  // the shortest form that reads back as value
void json_bool(JsonText* json, bool value);

// Gives the memory back; the text is empty again.
void json_release(JsonText* json);
