/*
 * Builds a JSON text piece by piece: each writer ends in append, which asks reserve for room,
 * copies the bytes and sets the terminating 0 again. No commas are placed and no nesting is
 * checked, so the caller supplies both through json_raw. A failure sticks: once reserve has set
 * failed, later appends do nothing, and a caller can look at the flag once after the last value.
 */
#include "report/json_text.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Room for count more bytes and a terminating 0; false when memory ran out.
static bool reserve(JsonText* json, size_t count) {
    if (json->failed) return false;
    if (json->length + count + 1 <= json->room) return true;
    if (json->fixed) {
        json->failed = true;
        return false;
    }
    // Doubling keeps repeated appends cheap: with length 4090 and room 4096, 10 more bytes need
    // 4101, so room becomes 8192.
    size_t room = json->room ? json->room : 4096;
    while (json->length + count + 1 > room) room *= 2;
    // Kept apart from data, since a failed realloc leaves the old block allocated and json_release
    // must still free it.
    char* grown = static_cast<char*>(realloc(json->data, room));
    if (!grown) {
        json->failed = true;
        return false;
    }
    json->data = grown;
    json->room = room;
    return true;
}

static void append(JsonText* json, const char* bytes, size_t count) {
    if (!reserve(json, count)) return;
    memcpy(json->data + json->length, bytes, count);
    json->length += count;
    json->data[json->length] = '\0';
}

void json_raw(JsonText* json, const char* text) { append(json, text, strlen(text)); }

void json_string_bytes(JsonText* json, const char* text, size_t length) {
    append(json, "\"", 1);
    for (size_t i = 0; i < length; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char escaped[8];
        switch (c) {
        case '"': append(json, "\\\"", 2); continue;
        case '\\': append(json, "\\\\", 2); continue;
        case '\n': append(json, "\\n", 2); continue;
        case '\r': append(json, "\\r", 2); continue;
        case '\t': append(json, "\\t", 2); continue;
        default: break;
        }
        if (c < 0x20 || c >= 0x7f) {
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            append(json, escaped, 6);
        } else {
            append(json, reinterpret_cast<const char*>(&c), 1);
        }
    }
    append(json, "\"", 1);
}

void json_string(JsonText* json, const char* text) {
    if (!text) {
        json_raw(json, "null");
        return;
    }
    json_string_bytes(json, text, strlen(text));
}

void json_key(JsonText* json, const char* key) {
    json_string(json, key);
    append(json, ": ", 2);
}

void json_int(JsonText* json, long long value) {
    // The longest value, -9223372036854775808, takes 20 characters and the terminating 0.
    char text[24];
    snprintf(text, sizeof text, "%lld", value);
    json_raw(json, text);
}

static void fixed(JsonText* json, double value, int decimals) {
    if (!isfinite(value)) {
        json_raw(json, "null");
        return;
    }
    char text[400];  // the largest double has 309 digits before the point
    snprintf(text, sizeof text, "%.*f", decimals, value);
    json_raw(json, text);
}

void json_fixed3(JsonText* json, double value) { fixed(json, value, 3); }

void json_fixed6(JsonText* json, double value) { fixed(json, value, 6); }

void json_number(JsonText* json, float value) {
    if (!isfinite(value)) {
        json_raw(json, "null");
        return;
    }
    // The fewest digits that read back as the same float: 0.011 rather than 0.0109999999.
    // Nine always do.
    char text[48];
    // The float nearest 0.011 prints as 0.011 at six digits and reads back equal, so the loop
    // stops at once.
    for (int digits = 6; digits <= 9; digits++) {
        snprintf(text, sizeof text, "%.*g", digits, value);
        if (strtof(text, nullptr) == static_cast<float>(value)) break;
    }
    json_raw(json, text);
}

void json_bool(JsonText* json, bool value) { json_raw(json, value ? "true" : "false"); }

void json_release(JsonText* json) {
    // Freeing null is harmless, so an unused or already released text may come here.
    free(json->data);
    *json = JsonText{};
}
