/*
 * Sends levelled trace lines as finished text to a sink table that is bound at run time. The
 * writing functions get the sink from SinkFor, which resolves the module name and tests the level,
 * and then pass their text to Emit. Narrow formats funnel into SECTRACE_FormatLnV, wide ones
 * through SECTRACE_FormatLnVW into SECTRACE_WriteLnW. The default module name is shared state,
 * changed under a mutex and published through an atomic flag.
 */
#include "zelk_trace.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qev_fork.h"
#include "zelk_format.h"
#include "zelk_loader.h"
#include "zelk_module.h"

// The sink's table variable lives with its only reader and is bound at the
// runtime's start.
API_COMMON* fptr__notify = nullptr;
static CLoadAPI OnDemand_Load_SEC_NOTIFY(nullptr, "SEC_NOTIFY_1", &fptr__notify);

namespace {

std::mutex s_moduleLock;  // serialises setting the default module name
ZELK_ForkHandled s_moduleLockForked(s_moduleLock);
// Starts zero-filled, and at most 511 characters are copied in, so the last byte stays 0 and ends
// the text. A zero first byte means that no name is there yet.
char s_szModule[512];
// Set once the name is there: every trace line without a module reads it,
// and looks no further than this flag, so that a line whose level is off
// takes no lock.
std::atomic<bool> s_moduleSet {false};

const SEC_NOTIFY_TABLE* Sink()
{
    return fptr__notify ? ZELK_ApiCast<SEC_NOTIFY_TABLE>(fptr__notify) : nullptr;
}

// The sink is asked before anything is formatted: detail lines cost nothing
// while their level is off. `module` becomes the name the line goes under.
const SEC_NOTIFY_TABLE* SinkFor(const char** module, unsigned int level)
{
    const SEC_NOTIFY_TABLE* sink = Sink();
    if (!sink || !sink->write)
        return nullptr;
    *module = SECTRACE_GetModule(*module);
    // Both sides use the masked level: SECTRACE_ENTRY (0x10000004) counts as 4, so a sink set to 3
    // drops it. A table without a level function takes every line.
    if (sink->level && sink->level(*module, level & SECTRACE_LEVEL_MASK) < (level & SECTRACE_LEVEL_MASK))
        return nullptr;
    return sink;
}

void Emit(const SEC_NOTIFY_TABLE* sink, const char* module, unsigned int level, const char* text)
{
    // The text goes in as an argument to "%s", so a percent sign in it is not read as a format
    // again.
    sink->write(level & SECTRACE_LEVEL_MASK, module, nullptr, "%s", text);
}

}  // namespace

const char* SECTRACE_GetModule(const char* module)
{
    if (module)
        return module;
    // The acquire load pairs with the release stores below: a thread that sees true also sees the
    // name written before it.
    if (s_moduleSet.load(std::memory_order_acquire))
        return s_szModule;
    std::lock_guard<std::mutex> lock(s_moduleLock);
    // Tested again under the lock, because another thread may have stored a name since the flag
    // was read.
    if (!s_szModule[0]) {
        const char* own = ZELK_FindOwnModuleName();
        const char* name = own && *own ? own : "unknown";
        strncpy(s_szModule, name, sizeof s_szModule - 1);
    }
    s_moduleSet.store(true, std::memory_order_release);
    return s_szModule;
}

void SECTRACE_SetDefaultModule(const char* name)
{
    std::lock_guard<std::mutex> lock(s_moduleLock);
    // Clearing the whole buffer first leaves no tail of a longer old name and keeps the final zero
    // that strncpy may not write.
    memset(s_szModule, 0, sizeof s_szModule);
    if (name)
        strncpy(s_szModule, name, sizeof s_szModule - 1);
    // An empty name is found again on first use.
    s_moduleSet.store(s_szModule[0] != 0, std::memory_order_release);
}

bool SECTRACE_Check(const char* module, unsigned int level)
{
    const SEC_NOTIFY_TABLE* sink = Sink();
    if (!sink || !sink->level)
        return false;
    return sink->level(SECTRACE_GetModule(module), level & SECTRACE_LEVEL_MASK) >= (level & SECTRACE_LEVEL_MASK);
}

void SECTRACE_WriteLn(const char* module, unsigned int level, const char* text)
{
    // SinkFor replaces module with the resolved name, so Emit never passes on a NULL module. A
    // NULL text becomes an empty line.
    if (const SEC_NOTIFY_TABLE* sink = SinkFor(&module, level))
        Emit(sink, module, level, text ? text : "");
}

void SECTRACE_WriteLnEx(const char* module, unsigned int level, unsigned int, const char* text)
{
    SECTRACE_WriteLn(module, level, text);
}

void SECTRACE_FormatLnV(const char* module, unsigned int level, const char* format, va_list args)
{
    const SEC_NOTIFY_TABLE* sink = SinkFor(&module, level);
    if (!sink || !format)
        return;
    // The buffer comes from malloc, so it goes back with free and not with sec_free.
    char* text = kestrin::runtime::FormatAlloc(format, args, malloc);
    if (!text)
        return;
    Emit(sink, module, level, text);
    free(text);
}

void SECTRACE_FormatLnVEx(const char* module, unsigned int level, unsigned int, const char* format, va_list args)
{
    SECTRACE_FormatLnV(module, level, format, args);
}

void SECTRACE_FormatLn(const char* module, unsigned int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    SECTRACE_FormatLnV(module, level, format, args);
    va_end(args);
}

void SECTRACE_FormatLnEx(const char* module, unsigned int level, unsigned int, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    SECTRACE_FormatLnV(module, level, format, args);
    va_end(args);
}

// UTF-32 to UTF-8 for a trace line: characters above U+FFFF, and lone
// surrogates, are written as "?".
void SECTRACE_WriteLnW(const char* module, unsigned int level, const wchar_t* text)
{
    const SEC_NOTIFY_TABLE* sink = SinkFor(&module, level);
    if (!sink)
        return;
    if (!text)
        text = L"";
    // Gives the UTF-8 length of one character. Both the size count and the writing loop use it, so
    // the two cannot disagree about the buffer size.
    auto width = [](uint32_t c) -> size_t {
        if (c < 0x80)
            return 1;
        if (c < 0x800)
            return 2;
        if (c <= 0xFFFF && (c < 0xD800 || c > 0xDFFF))
            return 3;
        return 1;
    };
    size_t bytes = 0;
    for (const wchar_t* p = text; *p; ++p)
        bytes += width(static_cast<uint32_t>(*p));
    char* line = static_cast<char*>(malloc(bytes + 1));
    if (!line)
        return;
    char* q = line;
    for (const wchar_t* p = text; *p; ++p) {
        auto c = static_cast<uint32_t>(*p);
        switch (width(c)) {
        // Width 1 stands for ASCII and for replaced characters alike: 0x41 stays "A", 0x1F600
        // becomes "?". By contrast, 0x20AC takes the default branch and gives E2 82 AC.
        case 1:
            *q++ = c < 0x80 ? static_cast<char>(c) : '?';
            break;
        case 2:
            *q++ = static_cast<char>(0xC0 | (c >> 6));
            *q++ = static_cast<char>(0x80 | (c & 0x3F));
            break;
        default:
            *q++ = static_cast<char>(0xE0 | (c >> 12));
            *q++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *q++ = static_cast<char>(0x80 | (c & 0x3F));
            break;
        }
    }
    *q = 0;
    Emit(sink, module, level, line);
    free(line);
}

void SECTRACE_FormatLnVW(const char* module, unsigned int level, const wchar_t* format, va_list args)
{
    // Asked here only to skip the formatting when the level is off; SECTRACE_WriteLnW asks the
    // sink again before it writes.
    if (!format || !SinkFor(&module, level))
        return;
    wchar_t* text = nullptr;
    StringW_FormatV(format, args, &text);
    if (!text)
        return;
    SECTRACE_WriteLnW(module, level, text);
    free(text);
}

void SECTRACE_FormatLnW(const char* module, unsigned int level, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    SECTRACE_FormatLnVW(module, level, format, args);
    va_end(args);
}

void StringW_FormatV(const wchar_t* format, va_list args, wchar_t** out)
{
    if (!format || !out)
        return;
    *out = kestrin::runtime::FormatAlloc(format, args, malloc);
}

size_t StringW_FormatV_GetMaxLen(const wchar_t* format, va_list args)
{
    return kestrin::runtime::FormatEstimate(format, args);
}

void sec_memzero(void* buffer, size_t length)
{
    // explicit_bzero is used because a plain memset of a buffer that is not read again may be
    // optimised away.
    if (buffer && length)
        explicit_bzero(buffer, length);
}
