// The structured log line of the modules below the API (PRP client, codec, transport):
//   LEVEL [tag-------] "text" {key:"value",Tags:["a","b"]}
// One line never exceeds its 4096-byte buffer: parts that do not fit are left out whole.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "client/context/api_context.h"

namespace {

// Size of the stack buffer that internal_log formats each line into, terminator included.
constexpr size_t structured_line_size = 4096;
// The tag column is always exactly this wide: shorter tags are padded with '-' and longer ones are
// cut.
constexpr size_t tag_field_width = 10;

// Appends to a fixed buffer, cutting at its end; `used` never passes size - 1.
struct line_writer {
    // Caller-owned buffer of `size` bytes. It must hold at least one byte, since put always writes
    // a terminator; format_structured_log_line refuses size 0 before building a writer.
    char *out;
    size_t size;
    size_t used = 0;

    // Bytes left, counting the one the terminator needs.
    size_t room() const { return size - used; }
    void put(std::string_view text) {
        // Copies at most room() - 1 bytes and re-terminates after each call, so the buffer is a
        // string at every step. For example, with size 8 and used 5, room is 3, so "abcd" puts
        // only "ab" and used becomes 7.
        size_t n = text.size() < room() - 1 ? text.size() : room() - 1;
        std::memcpy(out + used, text.data(), n);
        used += n;
        out[used] = '\0';
    }
};

} // namespace

// Returns false, with the buffer not written, only for a level outside the five words or a size of
// zero. Otherwise it returns true, even when parts were left out for lack of room.
bool format_structured_log_line(char *out, size_t size, logging_level level, const char *tag, const char *text,
                                const logging_tag_list &tags, const logging_metadata *attributes) {
    // Indexed by the level's numeric value; every word is five characters, so the tag column
    // starts at the same place on each line.
    static constexpr const char *level_words[] = {"ERROR", "WARN-", "INFO-", "DEBUG", "TRACE"};
    auto index = static_cast<unsigned>(level);
    if (index >= sizeof level_words / sizeof level_words[0] || size == 0)
        return false;
    line_writer line{out, size};
    out[0] = '\0';

    char tag_field[tag_field_width + 1];
    // strnlen caps the tag at the column width. A 14-character tag shows its first 10 characters;
    // a 3-character tag shows those 3 followed by 7 dashes.
    size_t tag_length = tag ? strnlen(tag, tag_field_width) : 0;
    std::memset(tag_field, '-', tag_field_width);
    if (tag_length)
        std::memcpy(tag_field, tag, tag_length);
    tag_field[tag_field_width] = '\0';

    line.put(level_words[index]);
    line.put(" [");
    line.put(tag_field);
    line.put("] \"");
    line.put(text ? text : "");
    line.put("\" ");

    // "{" needs room for itself, the closing "}" and the terminator.
    if (line.room() < 3)
        return true;
    line.put("{");
    // Position just after "{", compared at the end to tell whether anything went inside.
    const size_t after_brace = line.used;
    if (attributes) {
        // Uses at most LOGGING_MAX_METADATA pairs, whatever count says.
        uint32_t count = attributes->count < LOGGING_MAX_METADATA ? attributes->count : LOGGING_MAX_METADATA;
        for (uint32_t i = 0; i < count; ++i) {
            const logging_metadata_pair &pair = attributes->pairs[i];
            // Pairs with a null key or value are skipped, not written as empty.
            if (!pair.key || !pair.value)
                continue;
            std::string_view key{pair.key}, value{pair.value};
            // key, ':', two quotes, ',' and the closing "}" with the terminator.
            if (key.size() + value.size() + 6 > line.room())
                continue;
            // A pair that does not fit whole is skipped and the loop goes on, so a later, shorter
            // pair may still appear.
            line.put(key);
            line.put(":\"");
            line.put(value);
            line.put("\",");
        }
    }
    // Tags are written all or none: a count of zero or above LOGGING_MAX_TAGS, or any null tag,
    // drops the whole list.
    if (tags.count >= 1 && tags.count <= LOGGING_MAX_TAGS) {
        size_t needed = std::strlen("Tags:[]") + 2; // and the closing "}" with the terminator
        bool complete = true;
        for (uint32_t i = 0; i < tags.count; ++i) {
            if (!tags.tags[i]) {
                complete = false;
                break;
            }
            // Each tag costs its length plus two quotes and a comma. For example, tags "a" and
            // "bc" need 9 + 4 + 5 = 18 bytes of room.
            needed += std::strlen(tags.tags[i]) + 3;
        }
        if (complete && needed <= line.room()) {
            for (uint32_t i = 0; i < tags.count; ++i) {
                line.put(i == 0 ? "Tags:[\"" : ",\"");
                line.put(tags.tags[i]);
                line.put("\"");
            }
            line.put("]");
        }
    }
    // The closing brace follows only when a pair or the tag list went in.
    if (line.used > after_brace)
        line.put("}");
    return true;
}

// Logging callback of the lower modules: `context` carries the API context, and a null one drops
// the message. The level's number is passed on unchanged as the API's log level.
void internal_log(logging_level level, void *context, const char *tag, const char *text, logging_tag_list tags,
                  const logging_metadata *attributes) {
    auto *api = static_cast<const qivra_api_t *>(context);
    if (!api)
        return;
    char line[structured_line_size];
    if (format_structured_log_line(line, sizeof line, level, tag, text, tags, attributes))
        internal_api_log_site(api, static_cast<qivra_log_level_t>(level), internal_log_site_of(tag, attributes), line);
}

// Gives a nonzero word for where a message came from: the tag plus the "FileName" value, or the
// "Function" value when no file is given. When a key repeats, its last pair wins.
uintptr_t internal_log_site_of(const char *tag, const logging_metadata *attributes) {
    const char *file = nullptr, *function = nullptr;
    const uint32_t count = attributes == nullptr                            ? 0
                           : attributes->count < LOGGING_MAX_METADATA ? attributes->count
                                                                      : LOGGING_MAX_METADATA;
    for (uint32_t i = 0; i < count; ++i) {
        const logging_metadata_pair &pair = attributes->pairs[i];
        if (pair.key == nullptr || pair.value == nullptr)
            continue;
        if (std::strcmp(pair.key, "FileName") == 0)
            file = pair.value;
        else if (std::strcmp(pair.key, "Function") == 0)
            function = pair.value;
    }
    // FNV-1a over the tag and the site's text: a word that names the site, never 0.
    uint64_t hash = 0xcbf29ce484222325ull;
    // The two texts are hashed in turn, each followed by the byte 0xff, so tag "ab" with file "c"
    // hashes differently from tag "a" with file "bc". A null text hashes as empty.
    for (const char *text : {tag, file != nullptr ? file : function}) {
        for (const char *c = text != nullptr ? text : ""; *c != '\0'; ++c)
            hash = (hash ^ uint8_t(*c)) * 0x100000001b3ull;
        hash = (hash ^ 0xffu) * 0x100000001b3ull;
    }
    // Where uintptr_t is 32 bits, the hash is cut to its low half before the low bit is set.
    return uintptr_t(hash) | 1u;
}
