/*
 * Wraps libplist for preference files: bytes are screened and parsed into an owned dictionary,
 * searched and edited by case-insensitive name, then written back as XML. Nodes returned by
 * lookups are borrowed from the tree; they last only while the tree lives and their entry is
 * neither replaced nor removed. Setting and removing go through the same lookup as reading, so all
 * three act on the same entry. When parsing fails, a separate tag scanner works on the raw text to
 * find the line at fault.
 */
#include "plist_tree.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string_view>

namespace kestrin::policy {

namespace {

// Keys and iterators that libplist hands out here come from malloc, so they need free rather than
// delete.
struct MallocFree {
    void operator()(char* p) const { free(p); }
};
using MallocText = std::unique_ptr<char, MallocFree>;

// Walks the entries of a dictionary in file order; `visit` returns true to stop.
template <class Visit>
void ForEachEntry(plist_t dict, Visit visit)
{
    // The iterator stays NULL if libplist could not make one; the dictionary is then treated as
    // having no entries.
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    if (!it)
        return;
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, it, &key, &value);
        MallocText owned(key);
        // The end of the dictionary shows as a NULL value. The key is owned before this test, so
        // it is freed on every way out of the loop body.
        if (!value)
            break;
        if (visit(key ? key : "", value))
            break;
    }
    free(it);
}

// A big-endian unsigned integer of `size` bytes (at most 8) at `at`.
uint64_t BigEndian(const std::string& bytes, size_t at, size_t size)
{
    // The bytes 0x01 0x02 give 0x0102, that is 258. Callers check beforehand that `at + size` lies
    // inside `bytes`.
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Whether no text object of a binary property list (ASCII, UTF-16 or UTF-8
// string, dictionary keys included) holds a NUL. libplist keeps such a text
// shorter than its recorded length: it stops the process when it reads the
// key and reads past the string when it writes or copies the tree. An XML list
// cannot hold a NUL (libplist refuses "&#0;"). A list whose tables do not fit
// the file is left for libplist to refuse.
bool BinaryTextsHaveNoNul(const std::string& bytes)
{
    constexpr size_t kTrailer = 32;
    if (bytes.size() < 8 + kTrailer || bytes.compare(0, 6, "bplist") != 0)
        return true;
    // The last 32 bytes describe the file: byte 6 is the width of an offset, bytes 8 to 15 the
    // number of objects, bytes 24 to 31 where the offset table starts.
    size_t trailer = bytes.size() - kTrailer;
    size_t offsetSize = static_cast<unsigned char>(bytes[trailer + 6]);
    uint64_t count = BigEndian(bytes, trailer + 8, 8);
    uint64_t table = BigEndian(bytes, trailer + 24, 8);
    // Dividing instead of multiplying keeps a huge count from overflowing. Past this test each
    // table entry lies wholly before the trailer, so the loop can read it unchecked.
    if (offsetSize == 0 || offsetSize > 8 || table > trailer || count > (trailer - table) / offsetSize)
        return true;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t at = BigEndian(bytes, static_cast<size_t>(table + i * offsetSize), offsetSize);
        if (at >= trailer)
            continue;
        unsigned marker = static_cast<unsigned char>(bytes[at]);
        // The high half of the marker is the type (5 ASCII, 6 UTF-16, 7 UTF-8), the low half the
        // length. Other types are skipped, since only texts matter here.
        unsigned type = marker >> 4;
        if (type != 0x5 && type != 0x6 && type != 0x7)
            continue;
        uint64_t length = marker & 0xF;
        size_t start = static_cast<size_t>(at) + 1;
        // A low half of 15 means that the length follows as an integer object. With the bytes 0x5F
        // 0x10 0x14, the marker 0x10 gives a size of 1 byte, the length is 20 and the text starts
        // three bytes after `at`.
        if (length == 0xF) {
            if (start >= trailer)
                continue;
            unsigned intMarker = static_cast<unsigned char>(bytes[start]);
            size_t intSize = size_t {1} << (intMarker & 0xF);
            if ((intMarker >> 4) != 0x1 || intSize > 8 || intSize > trailer - start - 1)
                continue;
            length = BigEndian(bytes, start + 1, intSize);
            start += 1 + intSize;
        }
        // UTF-16 lengths count two-byte units, so the room left is divided by the unit. A NUL
        // there is a unit with both bytes zero; one zero byte is normal, as in 0x00 0x41 for "A".
        size_t unit = type == 0x6 ? 2 : 1;
        if (start > trailer || length > (trailer - start) / unit)
            continue;
        for (size_t c = 0; c < length; ++c) {
            bool nul = unit == 1 ? bytes[start + c] == 0 : bytes[start + 2 * c] == 0 && bytes[start + 2 * c + 1] == 0;
            if (nul)
                return false;
        }
    }
    return true;
}

}  // namespace

bool IsXmlText(const char* text)
{
    if (!text)
        return true;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        unsigned c = *p;
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                return false;
            ++p;
            continue;
        }
        size_t length;
        uint32_t code;
        uint32_t least;
        // The lead byte gives the sequence length, its own payload bits, and the least code that
        // needs that length. A stray continuation byte or a lead of 0xF8 and above matches no case
        // and is refused.
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            code = c & 0x1F;
            least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            code = c & 0x0F;
            least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            code = c & 0x07;
            least = 0x10000;
        } else {
            return false;
        }
        // The terminating NUL is not a continuation byte, so a sequence cut short by the end of
        // the text fails here before anything beyond it is read.
        for (size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (p[i] & 0x3F);
        }
        // Refuses overlong forms and the excluded codes. 0xC0 0x80 decodes to 0, below the least
        // of 0x80; 0xED 0xA0 0x80 decodes to the surrogate 0xD800.
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF)
            return false;
        p += length;
    }
    return true;
}

HRESULT ParsePlist(const std::string& bytes, PlistPtr* out)
{
    // libplist takes a 32-bit length, so a larger input would be cut by the cast below. The NUL
    // test has to come before libplist sees the bytes.
    if (bytes.size() > UINT32_MAX || !BinaryTextsHaveNoNul(bytes))
        return E_FAIL;
    plist_t top = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &top);
    // Owned before the type is checked, so that a tree whose top is not a dictionary is freed on
    // the failing return.
    PlistPtr tree(top);
    if (!top || plist_get_node_type(top) != PLIST_DICT)
        return E_FAIL;
    *out = std::move(tree);
    return S_OK;
}

// Keeps a stack of open element names and stops at the first tag that does not fit. For "<plist>",
// "<dict>", "</plist>" on three lines, the third closes "plist" while "dict" is on top, so the
// answer is 3.
size_t PlistFaultLine(const std::string& bytes)
{
    static const std::string_view kElements[] = {"plist", "dict",  "key",  "string", "integer", "real",
                                                 "true",  "false", "date", "data",   "array"};
    if (bytes.compare(0, 6, "bplist") == 0)
        return 0;
    std::vector<std::string_view> open;
    const std::string_view text(bytes);
    size_t line = 1;
    size_t at = 0;
    // `at` only moves forward and newlines are counted on the way, so each stretch of text is
    // counted once and `line` always belongs to `at`.
    auto moveTo = [&](size_t to) {
        line += static_cast<size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(at),
                                               text.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
        at = to;
    };
    // Skips a markup declaration or section up to `end`; false when it never ends.
    auto skip = [&](std::string_view start, std::string_view end) {
        size_t stop = text.find(end, at + start.size());
        if (stop == std::string_view::npos)
            return false;
        moveTo(stop + end.size());
        return true;
    };
    for (;;) {
        size_t tag = text.find('<', at);
        if (tag == std::string_view::npos)
            break;
        moveTo(tag);
        const std::string_view rest = text.substr(at);
        bool ended;
        if (rest.starts_with("<!--"))
            ended = skip("<!--", "-->");
        else if (rest.starts_with("<![CDATA["))
            ended = skip("<![CDATA[", "]]>");
        else if (rest.starts_with("<?"))
            ended = skip("<?", "?>");
        else if (rest.starts_with("<!"))
            ended = skip("<!", rest.find('[') < rest.find('>') ? "]>" : ">");
        else {
            size_t close = rest.find('>');
            if (close == std::string_view::npos)
                return line;
            std::string_view inside = rest.substr(1, close - 1);
            // A "<" before the next ">" means this tag was never ended, so its own line is
            // reported and not that of the tag after it.
            if (inside.find('<') != std::string_view::npos)
                return line;
            const bool closing = inside.starts_with('/');
            const bool empty = !closing && inside.ends_with('/');
            inside.remove_prefix(closing ? 1 : 0);
            // The name stops at a blank or slash, so "dict/" and "plist version=..." give "dict"
            // and "plist". The views point into `bytes`, which outlives the stack.
            const std::string_view name = inside.substr(0, inside.find_first_of(" \t\r\n/"));
            if (closing) {
                if (open.empty() || open.back() != name)
                    return line;
                open.pop_back();
            } else {
                if (std::find(std::begin(kElements), std::end(kElements), name) == std::end(kElements))
                    return line;
                if (!empty)
                    open.push_back(name);
            }
            moveTo(at + close + 1);
            continue;
        }
        if (!ended)
            return line;
    }
    if (open.empty())
        return 0;
    moveTo(text.size());
    return line;
}

// The text is libplist's own allocation. It is copied and then freed on both paths, including when
// the copy runs out of memory.
HRESULT PlistToXml(plist_t top, std::string* out)
{
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(top, &xml, &length);
    if (!xml)
        return E_OUTOFMEMORY;
    try {
        out->assign(xml, length);
    } catch (...) {
        plist_to_xml_free(xml);
        return E_OUTOFMEMORY;
    }
    plist_to_xml_free(xml);
    return S_OK;
}

PlistPtr NewDict()
{
    return PlistPtr(plist_new_dict());
}
PlistPtr CopyTree(plist_t node)
{
    return PlistPtr(node ? plist_copy(node) : nullptr);
}

// An exact spelling wins even if another spelling comes earlier in the file; only when there is
// none are the entries compared one by one.
plist_t FindEntry(plist_t dict, const char* name, std::string* spelling)
{
    if (!dict || !name || plist_get_node_type(dict) != PLIST_DICT)
        return nullptr;
    if (plist_t exact = plist_dict_get_item(dict, name)) {
        if (spelling)
            *spelling = name;
        return exact;
    }
    plist_t found = nullptr;
    ForEachEntry(dict, [&](const char* key, plist_t value) {
        if (!EqualNoCase(key, name))
            return false;
        found = value;
        if (spelling)
            *spelling = key;
        return true;
    });
    return found;
}

// An empty path gives `top` itself. If only the first of three components exists, `create` adds
// the other two and `created` becomes 2. Each new dictionary belongs to its parent as soon as it
// is set, so nothing has to be freed here.
plist_t WalkDict(plist_t top, const KeyPath& path, bool create, size_t* created)
{
    if (created)
        *created = 0;
    plist_t dict = top;
    for (const std::string& part : path) {
        plist_t next = FindEntry(dict, part.c_str());
        if (next) {
            if (plist_get_node_type(next) != PLIST_DICT)
                return nullptr;
        } else {
            if (!create)
                return nullptr;
            next = plist_new_dict();
            if (!next)
                return nullptr;
            plist_dict_set_item(dict, part.c_str(), next);
            if (created)
                ++*created;
        }
        dict = next;
    }
    return dict;
}

void SetEntry(plist_t dict, const char* name, PlistPtr value)
{
    std::string spelling;
    if (FindEntry(dict, name, &spelling)) {
        // Uses the stored spelling, since setting "name" beside an existing "Name" would add a
        // second entry differing only in case. Nodes obtained earlier from the old value are
        // invalid after this.
        plist_dict_set_item(dict, spelling.c_str(), value.release());
    } else {
        plist_dict_set_item(dict, name, value.release());
    }
}

bool RemoveEntry(plist_t dict, const char* name)
{
    std::string spelling;
    if (!FindEntry(dict, name, &spelling))
        return false;
    plist_dict_remove_item(dict, spelling.c_str());
    return true;
}

SubKeyIndex::SubKeyIndex(plist_t dict)
{
    if (!dict || plist_get_node_type(dict) != PLIST_DICT)
        return;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    if (!it)
        return;
    // Room for every entry at once, so that adding the nodes during the walk does not reallocate.
    m_values.reserve(plist_dict_get_size(dict));
    for (;;) {
        plist_t value = nullptr;
        // A NULL key pointer tells libplist not to copy the key. The nodes kept are borrowed, so
        // the tree must outlive this index.
        plist_dict_next_item(dict, it, nullptr, &value);
        if (!value)
            break;
        if (plist_get_node_type(value) == PLIST_DICT)
            m_values.push_back(value);
    }
    free(it);
}

bool SubKeyIndex::At(long index, std::string* name) const
{
    if (index < 0 || static_cast<size_t>(index) >= m_values.size())
        return false;
    char* key = nullptr;
    plist_get_key_val(plist_dict_item_get_key(m_values[static_cast<size_t>(index)]), &key);
    MallocText owned(key);
    *name = key ? key : "";
    return true;
}

uint32_t LeadingInteger(const char* text)
{
    if (!text)
        return 0;
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' || *text == '\f')
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    uint64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Saturates at the largest signed 64-bit value, as a 64-bit reading would.
        uint64_t digit = static_cast<uint64_t>(*text - '0');
        magnitude = magnitude > (INT64_MAX - digit) / 10 ? static_cast<uint64_t>(INT64_MAX) : magnitude * 10 + digit;
    }
    // Negation in two's complement keeps the low 32 bits meaningful: "-1" gives 4294967295. Higher
    // bits are dropped, so "4294967297" gives 1.
    uint64_t bits = negative ? (~magnitude + 1) : magnitude;
    return static_cast<uint32_t>(bits);
}

bool ReadNumber(plist_t node, uint32_t* value)
{
    switch (node ? plist_get_node_type(node) : PLIST_NONE) {
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        *value = static_cast<uint32_t>(v);
        return true;
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        // Converting NaN or an out-of-range double to an integer is undefined, so NaN becomes 0
        // and the rest is held within 9.2e18, just inside the signed 64-bit range. Fractions are
        // cut: 3.7 reads as 3, and -1.5 as -1, which is 4294967295 in 32 bits.
        if (std::isnan(d))
            d = 0;
        if (d >= 9.2e18)
            d = 9.2e18;
        if (d <= -9.2e18)
            d = -9.2e18;
        *value = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(d)));
        return true;
    }
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        *value = b ? 1 : 0;
        return true;
    }
    case PLIST_STRING: {
        const char* text = plist_get_string_ptr(node, nullptr);
        *value = LeadingInteger(text);
        return true;
    }
    default:
        return false;
    }
}

bool ReadText(plist_t node, std::string* value)
{
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return false;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    value->assign(text ? text : "", text ? length : 0);
    return true;
}

// Copied by length and not up to a terminator, since data may hold zero bytes. An empty entry
// succeeds with an empty string; only a missing node or another type gives false.
bool ReadData(plist_t node, std::string* value)
{
    if (!node || plist_get_node_type(node) != PLIST_DATA)
        return false;
    uint64_t length = 0;
    const char* bytes = plist_get_data_ptr(node, &length);
    value->assign(bytes ? bytes : "", bytes ? length : 0);
    return true;
}

// ReadNumber keeps the low 32 bits, so a number written this way reads back unchanged.
PlistPtr NewNumber(uint32_t value)
{
    // Sign-extended, libplist writes the signed decimal (4294967295 as -1).
    return PlistPtr(plist_new_uint(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value)))));
}

}  // namespace kestrin::policy
