/*
 * Builds, edits and prints trees of reference-counted JSON values. ParseDocument drives a
 * JsonReader with a ValueBuilder, which stacks finished children and turns them into a collection
 * only when that collection is itself added or finished. Such a collection keeps its members and
 * their names in one block, and moves the member array out when it must grow. Parsed values come
 * from a shared ValueArena that lives until the last of them is released. Collections own one
 * reference to each member, and larger objects also carry a hash index of their names.
 */
#include "json_values.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "json_reader.h"
#include "qev_fork.h"
#include "zelk_alloc.h"

namespace kestrin::base::json {

namespace {

// A new sec_malloc'd copy of n bytes followed by a NUL.
char* SecCopy(const char* bytes, size_t n)
{
    // For this length, n + 1 would wrap to 0 and the copy would overrun the block.
    if (n == static_cast<size_t>(-1))
        return nullptr;
    char* p = static_cast<char*>(sec_malloc(n + 1));
    if (!p)
        return nullptr;
    if (n)
        std::memcpy(p, bytes, n);
    p[n] = 0;
    return p;
}

// The caller owns the copy, which comes from sec_malloc. On failure *out is left as it was.
HRESULT CopyOut(const char* text, char** out)
{
    if (!out)
        return E_POINTER;
    char* copy = SecCopy(text, std::strlen(text));
    if (!copy)
        return E_OUTOFMEMORY;
    *out = copy;
    return S_OK;
}

// Turns the null that the Make functions return when memory runs out into an HRESULT. On success
// the first reference to the value passes to out.
HRESULT Fresh(JsonValue* made, ValueRef& out)
{
    if (!made)
        return E_OUTOFMEMORY;
    out = ValueRef(made);
    return S_OK;
}

// A malloc'd copy of n bytes followed by a NUL.
char* NameCopy(const char* bytes, size_t n)
{
    if (n == static_cast<size_t>(-1))
        return nullptr;
    char* p = static_cast<char*>(std::malloc(n + 1));
    if (!p)
        return nullptr;
    if (n)
        std::memcpy(p, bytes, n);
    p[n] = 0;
    return p;
}

// The multiplication wraps in 64 bits, which is well defined for unsigned types. Callers mask the
// result down to a table whose size is a power of two. The cast keeps bytes above 127 from being
// sign-extended where char is signed.
uint64_t HashName(const char* name, size_t length)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < length; ++i)
        h = (h ^ static_cast<unsigned char>(name[i])) * 1099511628211ull;
    return h;
}

// Member count from which names are looked up through a hash table; below it a plain scan is used.
constexpr unsigned long kIndexFrom = 16;

// The output of Dump: one buffer of the crypto library's allocator, grown geometrically.
class SecBufferSink : public JsonSink {
public:
    ~SecBufferSink() override { sec_free(data_); }
    HRESULT write(const char* d, size_t n) override
    {
        // size_ never exceeds capacity_, so the subtraction cannot wrap.
        if (n > capacity_ - size_) {
            size_t cap = capacity_ ? capacity_ : 1024;
            // Doubles until the new bytes fit: a first write of 3000 bytes takes cap from 1024
            // through 2048 to 4096.
            while (cap - size_ < n) {
                if (cap > static_cast<size_t>(-1) / 2)
                    return E_OUTOFMEMORY;
                cap *= 2;
            }
            // The result goes to p first, so that on failure data_ still names the old buffer and
            // the destructor can free it.
            void* p = sec_realloc(data_, cap);
            if (!p)
                return E_OUTOFMEMORY;
            data_ = static_cast<unsigned char*>(p);
            capacity_ = cap;
        }
        std::memcpy(data_ + size_, d, n);
        size_ += n;
        return S_OK;
    }
    // Hands the buffer itself to a new OctetString without copying the bytes. If that small
    // allocation fails, the sink keeps the buffer.
    HRESULT release(OctetString** out)
    {
        OctetString* s = static_cast<OctetString*>(sec_malloc(sizeof(OctetString)));
        if (!s)
            return E_OUTOFMEMORY;
        s->length = size_;
        s->data = data_;
        // The destructor must no longer reach the buffer, which now belongs to the OctetString.
        data_ = nullptr;
        size_ = capacity_ = 0;
        *out = s;
        return S_OK;
    }

private:
    unsigned char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace

// ---- storage ------------------------------------------------------------------

struct ValueArena::Chunk {
    Chunk* next;
    // Usable bytes after the header, not the whole allocation. The arena's destructor compares it
    // with kMaxChunk to decide whether the chunk can be kept.
    size_t size;
};

namespace {

// Request sizes and the chunk header are rounded up to this, so each block starts at a multiple of
// 16 from the start of its chunk.
constexpr size_t kChunkAlign = 16;
// Below the heap's threshold for mapping blocks of their own.
constexpr size_t kMaxChunk = 64 * 1024;
constexpr size_t kKeptChunks = 16;

// Chunks of the largest size that documents gave back, kept for the next
// ones (up to 1 MiB): parsing document after document then neither hands the
// memory back to the system nor faults it in again.
class KeptChunks {
public:
    ~KeptChunks()
    {
        for (size_t i = 0; i < count_; ++i)
            std::free(chunks_[i]);
    }
    void* take()
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The chunk kept last is handed out first; null tells the caller to allocate one.
        return count_ ? chunks_[--count_] : nullptr;
    }
    bool keep(void* chunk)
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A refused chunk stays with the caller, which has to free it.
        if (count_ == kKeptChunks)
            return false;
        chunks_[count_++] = chunk;
        return true;
    }

private:
    std::mutex lock_;
    // Takes lock_ in its initialiser, so lock_ has to be declared before it.
    ZELK_ForkHandled lockForked_ {lock_};
    void* chunks_[kKeptChunks] = {};
    size_t count_ = 0;
};

// Shared by all arenas of the process, hence the lock inside.
KeptChunks s_keptChunks;

}  // namespace

// Built in malloc'd memory because drop() ends the arena with an explicit destructor call and
// std::free. Null when memory runs out.
ValueArena* ValueArena::New()
{
    void* place = std::malloc(sizeof(ValueArena));
    return place ? new (place) ValueArena() : nullptr;
}

ValueArena::~ValueArena()
{
    while (chunks_) {
        // Read before the chunk is given away: once kept, another thread may take it and overwrite
        // its header.
        Chunk* next = chunks_->next;
        if (chunks_->size != kMaxChunk || !s_keptChunks.keep(chunks_))
            std::free(chunks_);
        chunks_ = next;
    }
}

// Hands out blocks by advancing next_ through the current chunk. Blocks are not given back one by
// one: the memory goes when the whole arena does, and made_ records how many were handed out.
void* ValueArena::allocate(size_t size)
{
    // The header size rounded up to the alignment: 8 or 16 bytes of Chunk both give 16.
    constexpr size_t kHeader = (sizeof(Chunk) + kChunkAlign - 1) / kChunkAlign * kChunkAlign;
    // Staying below half the range keeps the rounding and the sum kHeader + want from wrapping.
    if (size > static_cast<size_t>(-1) / 2)
        return nullptr;
    size = (size + kChunkAlign - 1) / kChunkAlign * kChunkAlign;
    if (size > static_cast<size_t>(end_ - next_)) {
        // A large block gets a chunk of its own; the chunks grow up to a limit.
        size_t want = size > chunkSize_ / 4 ? size : chunkSize_;
        // Only chunks of the largest size are pooled, so any kept chunk has exactly the room
        // wanted.
        void* kept = want == kMaxChunk ? s_keptChunks.take() : nullptr;
        auto* chunk = static_cast<Chunk*>(kept ? kept : std::malloc(kHeader + want));
        if (!chunk)
            return nullptr;
        chunk->next = chunks_;
        chunk->size = want;
        chunks_ = chunk;
        char* data = reinterpret_cast<char*>(chunk) + kHeader;
        // A block with its own chunk leaves next_ and end_ alone, so the rest of the current chunk
        // stays in use. With chunkSize_ at 4096, a request of 2000 bytes that does not fit gets
        // its own chunk, while one of 500 starts a new shared chunk.
        if (want != chunkSize_) {
            ++made_;
            return data;
        }
        next_ = data;
        end_ = data + want;
        // Small documents stay cheap while large ones need few allocations.
        if (chunkSize_ < kMaxChunk)
            chunkSize_ *= 2;
    }
    void* place = next_;
    next_ += size;
    ++made_;
    return place;
}

// Takes count off live_ and destroys the arena when that brings it to zero.
void ValueArena::drop(size_t count)
{
    // fetch_sub returns the value before the subtraction, so equality means nothing is left. The
    // acquire-release order makes what other threads did before their own drop visible to the
    // thread that destroys the arena.
    if (live_.fetch_sub(count, std::memory_order_acq_rel) != count)
        return;
    this->~ValueArena();
    std::free(this);
}

void ValueArena::release()
{
    drop(1);
}

// Called once, after the last allocation. Blocks are not counted in live_ as they are made, so the
// hold is given up less made_, leaving one count for each block not yet released. With 5 blocks
// made and 2 already released, 3 remain.
void ValueArena::releaseHold()
{
    drop(kHold - made_);
}

// Puts a BlockHeader in front of the object to record where the memory came from; operator delete
// reads it back. A null arena means the block came from malloc.
void* JsonValue::Allocate(size_t size, ValueArena* arena)
{
    size_t total = size + sizeof(BlockHeader);
    void* block = arena ? arena->allocate(total) : std::malloc(total);
    if (!block)
        return nullptr;
    static_cast<BlockHeader*>(block)->arena = arena;
    return static_cast<char*>(block) + sizeof(BlockHeader);
}

// The header lies before the object, so it is still intact after the destructor has run. Releasing
// the last block frees the arena and this header with it, so nothing may touch the header
// afterwards.
void JsonValue::operator delete(void* place)
{
    auto* header = reinterpret_cast<BlockHeader*>(static_cast<char*>(place) - sizeof(BlockHeader));
    if (header->arena)
        header->arena->release();
    else
        std::free(header);
}

// ---- JsonValue -------------------------------------------------------------

HRESULT JsonValue::getNumberValue(int*)
{
    // The answer of a value type that does not override the accessor. The object and array
    // look-ups pass it on, so a member of the wrong type and a missing one both give E_FAIL.
    return E_FAIL;
}
HRESULT JsonValue::getStringValue(char**)
{
    return E_FAIL;
}
const char* JsonValue::getStringValueStatic()
{
    return nullptr;
}
HRESULT JsonValue::getBoolValue(bool*)
{
    return E_FAIL;
}
HRESULT JsonValue::Dump(JsonWriter&)
{
    return E_NOTIMPL;
}

ValueRef& ValueRef::operator=(ValueRef&& o) noexcept
{
    // On self-assignment the code below would release the value and then lose the pointer.
    if (this != &o) {
        if (p_)
            p_->Release();
        p_ = o.p_;
        o.p_ = nullptr;
    }
    return *this;
}

ValueRef::~ValueRef()
{
    if (p_)
        p_->Release();
}

// Passes the reference to the caller without changing the count; the destructor then has nothing
// to release.
JsonValue* ValueRef::detach()
{
    JsonValue* p = p_;
    p_ = nullptr;
    return p;
}

// ---- scalars -----------------------------------------------------------------

JsonValue* JsonNull::Make(ValueArena* arena)
{
    // The 0 asks for no extra bytes behind the object; strings and collections use that space for
    // their content.
    return JsonValue::Make<JsonNull>(0, arena);
}

HRESULT JsonNumber::getNumberValue(int* out)
{
    if (!out)
        return E_POINTER;
    *out = value_;
    return S_OK;
}

JsonValue* JsonNumber::Make(int value, ValueArena* arena)
{
    CComObject<JsonNumber>* p = JsonValue::Make<JsonNumber>(0, arena);
    if (p)
        p->value_ = value;
    return p;
}

HRESULT JsonBool::getBoolValue(bool* out)
{
    if (!out)
        return E_POINTER;
    *out = value_;
    return S_OK;
}

JsonValue* JsonBool::Make(bool value, ValueArena* arena)
{
    CComObject<JsonBool>* p = JsonValue::Make<JsonBool>(0, arena);
    if (p)
        p->value_ = value;
    return p;
}

// The text lives in the same block as the value, so one allocation serves both and the text needs
// no freeing of its own. bytes need not be NUL-terminated.
JsonValue* JsonString::Make(const char* bytes, size_t length, ValueArena* arena)
{
    // Otherwise length + 1 would wrap to 0.
    if (length == static_cast<size_t>(-1))
        return nullptr;
    CComObject<JsonString>* p = JsonValue::Make<JsonString>(length + 1, arena);
    if (!p)
        return nullptr;
    char* text = Tail(p);
    if (length)
        std::memcpy(text, bytes, length);
    text[length] = 0;
    p->text_ = text;
    p->length_ = length;
    return p;
}

HRESULT JsonString::getStringValue(char** out)
{
    return CopyOut(text_, out);
}

// ---- JsonCollection --------------------------------------------------------------

JsonCollection::~JsonCollection()
{
    for (unsigned long i = 0; i < count_; ++i) {
        if (members_[i].value)
            members_[i].value->Release();
        // Names made with the collection are part of its block; only those added later by append()
        // were malloc'd.
        if (members_[i].name && !inBlock(members_[i].name))
            std::free(const_cast<char*>(members_[i].name));
    }
    // The array is a separate allocation only once reserve() has moved or created it.
    if (members_ && !inBlock(members_))
        std::free(members_);
    std::free(index_);
}

namespace {

// Lengths and first bytes are compared before memcmp, which settles most differing names cheaply.
// An empty name has no first byte to look at.
bool SameName(const JsonMember& a, const JsonMember& b)
{
    return a.nameLength == b.nameLength
           && (a.nameLength == 0 || (a.name[0] == b.name[0] && std::memcmp(a.name, b.name, a.nameLength) == 0));
}

}  // namespace

// Compacts the array in place, keeping the original order, and returns the new count. The values
// of later duplicates are released: names a, b, a leave a and b with their first values, and the
// result is 2.
size_t JsonCollection::KeepFirstOfEachName(JsonMember* members, size_t count)
{
    size_t kept = 0;
    // kept never runs ahead of i, so writing to members[kept] cannot overwrite an entry not yet
    // examined.
    auto keep = [&](size_t i, bool repeated) {
        if (repeated)
            members[i].value->Release();
        else
            members[kept++] = members[i];
    };
    uint32_t* seen = nullptr;
    size_t size = 64;
    // The upper limit keeps positions within the 32-bit slots and the doubling of size from
    // overflowing.
    if (count >= kIndexFrom && count < UINT32_MAX / 4) {
        while (size < count * 2)
            size *= 2;
        // calloc matters here: a zero slot means empty, so the table stores position + 1. At least
        // half the slots stay empty, so each probe comes to an end.
        seen = static_cast<uint32_t*>(std::calloc(size, sizeof(uint32_t)));
    }
    if (!seen) {
        // Few members (or no room for a table): each compared with those kept.
        for (size_t i = 0; i < count; ++i) {
            bool repeated = false;
            for (size_t j = 0; j < kept && !repeated; ++j)
                repeated = SameName(members[j], members[i]);
            keep(i, repeated);
        }
        return kept;
    }
    size_t mask = size - 1;
    for (size_t i = 0; i < count; ++i) {
        size_t slot = HashName(members[i].name, members[i].nameLength) & mask;
        bool repeated = false;
        for (; seen[slot] && !repeated; slot = (slot + 1) & mask)
            repeated = SameName(members[seen[slot] - 1], members[i]);
        // Must come before keep(), which advances kept: the slot names the place where the member
        // is about to land. After a repeat the probe has moved one slot on, but slot is not used
        // then.
        if (!repeated)
            seen[slot] = static_cast<uint32_t>(kept + 1);
        keep(i, repeated);
    }
    std::free(seen);
    return kept;
}

// Makes a collection whose block holds the object, its member array and then the names, each with
// a NUL. The references in members are taken over whatever the outcome: moved into the collection
// on success, released on failure. The caller must therefore not release them again.
template <class T>
JsonValue* JsonCollection::Build(JsonMember* members, size_t count, ValueArena* arena)
{
    constexpr bool named = std::is_same_v<T, JsonObject>;
    if (named)
        count = KeepFirstOfEachName(members, count);
    size_t names = 0;
    bool fits = count < UINT32_MAX - 1 && count <= static_cast<size_t>(-1) / 2 / sizeof(JsonMember);
    for (size_t i = 0; named && fits && i < count; ++i) {
        // Each name must fit in what is left of a quarter of the range, so names cannot wrap and
        // the subtraction stays non-negative.
        fits = members[i].nameLength < static_cast<size_t>(-1) / 4 - names;
        names += members[i].nameLength + 1;
    }
    // Names "id" and "ok" need 3 bytes each, so the tail is two JsonMember entries plus 6 bytes.
    CComObject<T>* made = fits ? Make<T>(count * sizeof(JsonMember) + names, arena) : nullptr;
    if (!made) {
        for (size_t i = 0; i < count; ++i)
            members[i].value->Release();
        return nullptr;
    }
    JsonCollection* c = made;
    char* tail = Tail(made);
    auto* own = reinterpret_cast<JsonMember*>(tail);
    char* name = tail + count * sizeof(JsonMember);
    for (size_t i = 0; i < count; ++i) {
        own[i].value = members[i].value;
        own[i].name = nullptr;
        own[i].nameLength = 0;
        if (named) {
            if (members[i].nameLength)
                std::memcpy(name, members[i].name, members[i].nameLength);
            name[members[i].nameLength] = 0;
            // From here on the name belongs to the block, so the parsed text and the builder's
            // kept names may go away.
            own[i].name = name;
            own[i].nameLength = members[i].nameLength;
            name += members[i].nameLength + 1;
        }
    }
    c->block_ = tail;
    // The end of the last name's NUL. Even an empty name takes one byte, so each name starts
    // before this address.
    c->blockEnd_ = name;
    // With null, reserve() allocates a first array and the destructor skips freeing one.
    c->members_ = count ? own : nullptr;
    c->count_ = c->capacity_ = static_cast<unsigned long>(count);
    // The fields above must be set by now: if the index cannot be made, releasing the collection
    // runs its destructor, which releases the members through them.
    if (named && count >= kIndexFrom && FAILED(c->indexRebuild())) {
        made->Release();
        return nullptr;
    }
    return made;
}

// The template's body is in this source file, so other sources can link only to these two
// instances.
template JsonValue* JsonCollection::Build<JsonObject>(JsonMember*, size_t, ValueArena*);
template JsonValue* JsonCollection::Build<JsonArray>(JsonMember*, size_t, ValueArena*);

// Makes room for need members. The capacity at least doubles, so repeated appends copy little:
// from 4, a need of 5 gives 8. A collection from Build has no spare room, so its first append
// moves the array.
HRESULT JsonCollection::reserve(unsigned long need)
{
    if (need <= capacity_)
        return S_OK;
    unsigned long cap = capacity_ ? capacity_ * 2 : 4;
    if (cap < need)
        cap = need;
    // Keeps the byte count in the calls below from overflowing.
    if (cap > static_cast<unsigned long>(-1) / sizeof(JsonMember))
        return E_OUTOFMEMORY;
    JsonMember* fresh;
    if (members_ && inBlock(members_)) {
        // The members made with the collection stay in its block; they move out.
        fresh = static_cast<JsonMember*>(std::malloc(cap * sizeof(JsonMember)));
        if (fresh)
            std::memcpy(fresh, members_, count_ * sizeof(JsonMember));
    } else {
        // A null members_ makes this a plain allocation. If it fails, the old array is still valid
        // and members_ still points to it.
        fresh = static_cast<JsonMember*>(std::realloc(members_, cap * sizeof(JsonMember)));
    }
    if (!fresh)
        return E_OUTOFMEMORY;
    members_ = fresh;
    capacity_ = cap;
    return S_OK;
}

// Gives the member's position, or -1. Array items have no name and never match.
long JsonCollection::find(const char* name, size_t length) const
{
    if (index_) {
        size_t mask = indexSize_ - 1;
        // Probing starts at the hashed slot and goes on to the next ones, wrapping at the end,
        // until the name or an empty slot turns up. Different names can share a slot, so the name
        // itself is compared.
        for (size_t slot = HashName(name, length) & mask; index_[slot]; slot = (slot + 1) & mask) {
            const JsonMember& m = members_[index_[slot] - 1];
            if (m.name && m.nameLength == length && std::memcmp(m.name, name, length) == 0)
                return static_cast<long>(index_[slot] - 1);
        }
        return -1;
    }
    for (unsigned long i = 0; i < count_; ++i) {
        const JsonMember& m = members_[i];
        if (m.name && m.nameLength == length && std::memcmp(m.name, name, length) == 0)
            return static_cast<long>(i);
    }
    return -1;
}

// Needs a table with an empty slot, which the callers ensure. It does not look for an equal name:
// duplicates are removed in KeepFirstOfEachName, and setMember() searches before it appends.
void JsonCollection::indexInsert(unsigned long position)
{
    const JsonMember& m = members_[position];
    if (!m.name)
        return;
    size_t mask = indexSize_ - 1;
    size_t slot = HashName(m.name, m.nameLength) & mask;
    while (index_[slot])
        slot = (slot + 1) & mask;
    index_[slot] = static_cast<uint32_t>(position + 1);
}

HRESULT JsonCollection::indexRebuild()
{
    size_t size = 64;
    // At most half the slots get used, and the size stays a power of two for masking: 31 members
    // need 64 slots, 32 need 66 and get 128.
    while (size < static_cast<size_t>(count_) * 2 + 2)
        size *= 2;
    uint32_t* fresh = static_cast<uint32_t*>(std::calloc(size, sizeof(uint32_t)));
    if (!fresh)
        return E_OUTOFMEMORY;
    // The old table goes only once the new one exists, so a failed rebuild leaves the index
    // usable.
    std::free(index_);
    index_ = fresh;
    indexSize_ = size;
    for (unsigned long i = 0; i < count_; ++i)
        indexInsert(i);
    return S_OK;
}

// Takes over the reference on success; the name is copied.
HRESULT JsonCollection::append(JsonValue* value, const char* name, size_t length)
{
    // The index stores position + 1 in 32 bits.
    if (count_ >= UINT32_MAX - 1)
        return E_OUTOFMEMORY;
    HRESULT hr = reserve(count_ + 1);
    if (FAILED(hr))
        return hr;
    char* copy = nullptr;
    if (name) {
        // A name added later has no place in the collection's block, so it gets its own
        // allocation, which the destructor frees.
        copy = NameCopy(name, length);
        if (!copy)
            return E_OUTOFMEMORY;
    }
    members_[count_++] = {value, copy, length};
    if (copy) {
        // count_ already includes the new member. This is the same limit as in indexRebuild(): in
        // a table of 64 the 31st member is inserted, the 32nd forces a rebuild.
        if (index_ && (count_ + 1) * 2 <= indexSize_) {
            indexInsert(count_ - 1);
        } else if (index_ || count_ >= kIndexFrom) {
            hr = indexRebuild();
            if (FAILED(hr)) {
                // Undoes the append, so the value's reference stays with the caller and the
                // unchanged old index matches the members again.
                --count_;
                std::free(copy);
                return hr;
            }
        }
    }
    return S_OK;
}

// The pointer is borrowed: no reference is added, so it is good only while the collection holds
// that value.
JsonValue* JsonCollection::getMember(const char* name) const
{
    if (!name)
        return nullptr;
    long i = find(name, std::strlen(name));
    return i < 0 ? nullptr : members_[i].value;
}

// Replaces the value under an existing name, keeping its position, or appends a new member. It
// takes a reference of its own; the caller's stays with the caller.
HRESULT JsonCollection::setMember(const char* name, JsonValue* value)
{
    if (!name)
        return E_FAIL;
    size_t length = std::strlen(name);
    long i = find(name, length);
    // Taken before the old value is released: if value is already this member, releasing first
    // could destroy it.
    value->AddRef();
    if (i < 0) {
        HRESULT hr = append(value, name, length);
        if (FAILED(hr))
            value->Release();
        return hr;
    }
    JsonValue* old = members_[i].value;
    members_[i].value = value;
    old->Release();
    return S_OK;
}

// Uses up the caller's reference whatever the outcome, so callers pass a detached pointer and
// never release it. With 3 items, index 3 or -1 appends, 0 to 2 replace, and 4 fails.
HRESULT JsonCollection::setItemOrRelease(unsigned long index, JsonValue* value)
{
    if (index == static_cast<unsigned long>(-1))
        index = count_;
    if (index > count_) {
        value->Release();
        return E_FAIL;
    }
    if (index == count_) {
        HRESULT hr = append(value, nullptr, 0);
        if (FAILED(hr))
            value->Release();
        return hr;
    }
    JsonValue* old = members_[index].value;
    // The new value is in place before the old one is released, so the slot never holds a dead
    // pointer.
    members_[index].value = value;
    if (old)
        old->Release();
    return S_OK;
}

// Writes the members in order and stops at the first failure, without writing the closing bracket.
HRESULT JsonCollection::DumpChildren(JsonWriter& w, bool named)
{
    HRESULT hr = named ? w.beginObject() : w.beginArray();
    for (unsigned long i = 0; i < count_ && SUCCEEDED(hr); ++i) {
        const JsonMember& m = members_[i];
        if (named)
            hr = w.memberName(i, m.name ? m.name : "", m.nameLength);
        else
            hr = w.itemSeparator(i);
        // A nested collection comes back to DumpChildren through its own Dump, so the recursion is
        // as deep as the tree.
        if (SUCCEEDED(hr))
            hr = m.value->Dump(w);
    }
    if (FAILED(hr))
        return hr;
    return named ? w.endObject() : w.endArray();
}

// ---- JsonObject -----------------------------------------------------------------

HRESULT JsonObject::New(ValueRef& out)
{
    return Fresh(Make<JsonObject>(0), out);
}

HRESULT JsonObject::Dump(JsonWriter& w)
{
    return DumpChildren(w, true);
}

HRESULT JsonObject::Dump(OctetString** out)
{
    if (!out)
        return E_POINTER;
    SecBufferSink sink;
    JsonWriter w(sink);
    HRESULT hr = Dump(w);
    // What the writer still holds must reach the sink before release() hands the buffer over.
    if (SUCCEEDED(hr))
        hr = w.flush();
    if (FAILED(hr))
        return hr;
    return sink.release(out);
}

HRESULT JsonObject::getMemberName(unsigned long index, char** out)
{
    const char* name = getMemberNameStatic(index);
    if (!name)
        return E_FAIL;
    return CopyOut(name, out);
}

const char* JsonObject::getMemberNameStatic(unsigned long index)
{
    return memberName(index);
}

int JsonObject::getMemberType(const char* name)
{
    // A null name is treated like a missing one, as in the other getters by name.
    JsonValue* c = getMember(name);
    return c ? c->getType() : JSON_TYPE_NONE;
}

HRESULT JsonObject::getMemberStringValue(const char* name, char** out)
{
    JsonValue* c = getMember(name);
    return c ? c->getStringValue(out) : E_FAIL;
}

// The text belongs to the member and is not copied; it must not be freed or used after the member
// is replaced.
const char* JsonObject::getMemberStringValueStatic(const char* name)
{
    JsonValue* c = getMember(name);
    return c ? c->getStringValueStatic() : nullptr;
}

HRESULT JsonObject::getMemberNumberValue(const char* name, int* out)
{
    JsonValue* c = getMember(name);
    return c ? c->getNumberValue(out) : E_FAIL;
}

HRESULT JsonObject::getMemberBoolValue(const char* name, bool* out)
{
    JsonValue* c = getMember(name);
    return c ? c->getBoolValue(out) : E_FAIL;
}

namespace {

// Gives out a collection with a reference that the caller must release. A missing value gives
// E_FAIL, one of another type E_NOINTERFACE.
template <class Wanted, class Iface>
HRESULT HandOut(JsonValue* c, int type, Iface** out)
{
    if (!out)
        return E_POINTER;
    if (!c)
        return E_FAIL;
    // The downcast below is valid only because of this check.
    if (c->getType() != type)
        return E_NOINTERFACE;
    c->AddRef();
    *out = static_cast<Wanted*>(c);
    return S_OK;
}

}  // namespace

HRESULT JsonObject::getMemberObjectValue(const char* name, IJsonObject** out)
{
    return HandOut<JsonObject>(getMember(name), JSON_TYPE_OBJECT, out);
}

HRESULT JsonObject::getMemberArrayValue(const char* name, IJsonArray** out)
{
    return HandOut<JsonArray>(getMember(name), JSON_TYPE_ARRAY, out);
}

// setMember adds the object's own reference, so value keeps its one. The create functions rely on
// this to hand theirs to the caller.
HRESULT JsonObject::store(const char* name, ValueRef& value)
{
    return setMember(name, value.get());
}

HRESULT JsonObject::setMemberStringValue(const char* name, const char* text)
{
    if (!name)
        return E_FAIL;
    if (!text)
        return E_INVALIDARG;
    // v's reference ends with this function, leaving the object's as the only one; if storing
    // fails, the new value is destroyed.
    ValueRef v;
    HRESULT hr = Fresh(JsonString::Make(text, std::strlen(text)), v);
    return SUCCEEDED(hr) ? store(name, v) : hr;
}

HRESULT JsonObject::setMemberNumberValue(const char* name, int value)
{
    if (!name)
        return E_FAIL;
    ValueRef v;
    HRESULT hr = Fresh(JsonNumber::Make(value), v);
    return SUCCEEDED(hr) ? store(name, v) : hr;
}

HRESULT JsonObject::setMemberBoolValue(const char* name, bool value)
{
    if (!name)
        return E_FAIL;
    ValueRef v;
    HRESULT hr = Fresh(JsonBool::Make(value), v);
    return SUCCEEDED(hr) ? store(name, v) : hr;
}

HRESULT JsonObject::setMemberNullValue(const char* name)
{
    if (!name)
        return E_FAIL;
    ValueRef v;
    HRESULT hr = Fresh(JsonNull::Make(), v);
    return SUCCEEDED(hr) ? store(name, v) : hr;
}

// The new object ends up with two references: one taken by store() for the member, and the one
// from New, which detach() passes to the caller. Changes made through *out therefore appear in
// this object.
HRESULT JsonObject::createMemberObjectValue(const char* name, IJsonObject** out)
{
    if (!name)
        return E_FAIL;
    if (!out)
        return E_POINTER;
    ValueRef v;
    HRESULT hr = JsonObject::New(v);
    if (SUCCEEDED(hr))
        hr = store(name, v);
    if (FAILED(hr))
        return hr;
    *out = static_cast<JsonObject*>(v.detach());
    return S_OK;
}

HRESULT JsonObject::createMemberArrayValue(const char* name, IJsonArray** out)
{
    if (!name)
        return E_FAIL;
    if (!out)
        return E_POINTER;
    // Owns the new array until it is stored; an early return then releases it.
    ValueRef v;
    HRESULT hr = JsonArray::New(v);
    if (SUCCEEDED(hr))
        hr = store(name, v);
    if (FAILED(hr))
        return hr;
    *out = static_cast<JsonArray*>(v.detach());
    return S_OK;
}

// ---- JsonArray --------------------------------------------------------------------

HRESULT JsonArray::New(ValueRef& out)
{
    return Fresh(Make<JsonArray>(0), out);
}

HRESULT JsonArray::Dump(JsonWriter& w)
{
    return DumpChildren(w, false);
}

int JsonArray::getItemType(unsigned long index)
{
    JsonValue* c = getMember(index);
    return c ? c->getType() : JSON_TYPE_NONE;
}

HRESULT JsonArray::getItemStringValue(unsigned long index, char** out)
{
    JsonValue* c = getMember(index);
    return c ? c->getStringValue(out) : E_FAIL;
}

const char* JsonArray::getItemStringValueStatic(unsigned long index)
{
    JsonValue* c = getMember(index);
    return c ? c->getStringValueStatic() : nullptr;
}

HRESULT JsonArray::getItemNumberValue(unsigned long index, int* out)
{
    JsonValue* c = getMember(index);
    return c ? c->getNumberValue(out) : E_FAIL;
}

HRESULT JsonArray::getItemBoolValue(unsigned long index, bool* out)
{
    JsonValue* c = getMember(index);
    return c ? c->getBoolValue(out) : E_FAIL;
}

HRESULT JsonArray::getItemObjectValue(unsigned long index, IJsonObject** out)
{
    return HandOut<JsonObject>(getMember(index), JSON_TYPE_OBJECT, out);
}

HRESULT JsonArray::getItemArrayValue(unsigned long index, IJsonArray** out)
{
    return HandOut<JsonArray>(getMember(index), JSON_TYPE_ARRAY, out);
}

HRESULT JsonArray::setItemStringValue(unsigned long index, const char* text)
{
    if (!text)
        return E_INVALIDARG;
    ValueRef v;
    HRESULT hr = Fresh(JsonString::Make(text, std::strlen(text)), v);
    // Detached because setItemOrRelease uses up the reference even when it fails; if v still held
    // it, it would be released twice.
    return SUCCEEDED(hr) ? setItemOrRelease(index, v.detach()) : hr;
}

HRESULT JsonArray::setItemNumberValue(unsigned long index, int value)
{
    ValueRef v;
    HRESULT hr = Fresh(JsonNumber::Make(value), v);
    return SUCCEEDED(hr) ? setItemOrRelease(index, v.detach()) : hr;
}

HRESULT JsonArray::setItemBoolValue(unsigned long index, bool value)
{
    ValueRef v;
    HRESULT hr = Fresh(JsonBool::Make(value), v);
    return SUCCEEDED(hr) ? setItemOrRelease(index, v.detach()) : hr;
}

HRESULT JsonArray::setItemNullValue(unsigned long index)
{
    ValueRef v;
    HRESULT hr = Fresh(JsonNull::Make(), v);
    return SUCCEEDED(hr) ? setItemOrRelease(index, v.detach()) : hr;
}

HRESULT JsonArray::createItemObjectValue(unsigned long index, IJsonObject** out)
{
    if (!out)
        return E_POINTER;
    ValueRef v;
    HRESULT hr = JsonObject::New(v);
    if (FAILED(hr))
        return hr;
    JsonValue* object = v.get();
    // setItemOrRelease uses up v's reference, so the caller's must be added beforehand.
    object->AddRef();
    hr = setItemOrRelease(index, v.detach());
    if (FAILED(hr)) {
        // The failed call has released one reference already; this one is the last and destroys
        // the object.
        object->Release();
        return hr;
    }
    *out = static_cast<JsonObject*>(object);
    return S_OK;
}

HRESULT JsonArray::createItemArrayValue(unsigned long index, IJsonArray** out)
{
    if (!out)
        return E_POINTER;
    ValueRef v;
    HRESULT hr = JsonArray::New(v);
    if (FAILED(hr))
        return hr;
    JsonValue* array = v.get();
    // One reference goes to the item and this one to the caller.
    array->AddRef();
    hr = setItemOrRelease(index, v.detach());
    if (FAILED(hr)) {
        array->Release();
        return hr;
    }
    *out = static_cast<JsonArray*>(array);
    return S_OK;
}

// ---- reading -----------------------------------------------------------------------

// A decoded name, kept until the builder goes.
struct ValueBuilder::KeptName {
    KeptName* next;
    // The one byte declared here is room for the NUL, so an allocation of sizeof(KeptName) + n
    // holds n bytes of text.
    char text[1];
};

ValueBuilder::Value& ValueBuilder::Value::operator=(Value&& o) noexcept
{
    if (this != &o) {
        if (value_)
            value_->Release();
        take(o);
    }
    return *this;
}

ValueBuilder::Value::~Value()
{
    if (value_)
        value_->Release();
}

// Overwrites what this value held, so operator= releases that first. o is left empty and releases
// nothing when it goes. from_ has a meaning only while a collection is pending.
void ValueBuilder::Value::take(Value& o) noexcept
{
    value_ = o.value_;
    pendingType_ = o.pendingType_;
    from_ = o.from_;
    o.value_ = nullptr;
    o.pendingType_ = JSON_TYPE_NONE;
}

// The text must outlive the builder, since stacked names may point into it. Should the arena not
// be available, arena_ is null and each value is allocated with malloc instead.
ValueBuilder::ValueBuilder(const void* text, size_t length)
    : text_(static_cast<const char*>(text))
    , textEnd_(static_cast<const char*>(text) + length)
    , arena_(ValueArena::New())
{}

ValueBuilder::~ValueBuilder()
{
    // Only a parse that stopped early leaves values here. Their names are not freed: they lie in
    // the text or in the kept_ list.
    for (size_t i = 0; i < size_; ++i)
        stack_[i].value->Release();
    std::free(stack_);
    while (kept_) {
        KeptName* next = kept_->next;
        std::free(kept_);
        kept_ = next;
    }
    // The values made go on holding the arena; it goes with the last of them.
    if (arena_)
        arena_->releaseHold();
}

HRESULT ValueBuilder::made(JsonValue* value, Value& v)
{
    if (!value)
        return E_OUTOFMEMORY;
    v = Value();
    v.value_ = value;
    return S_OK;
}

// Nothing is created yet: the value only notes its type and the height of the stack, above which
// its members will gather. Building late means the member count is known and one block can be
// sized exactly.
HRESULT ValueBuilder::makeObject(Value& v)
{
    v = Value();
    v.pendingType_ = JSON_TYPE_OBJECT;
    v.from_ = size_;
    return S_OK;
}

HRESULT ValueBuilder::makeArray(Value& v)
{
    v = Value();
    v.pendingType_ = JSON_TYPE_ARRAY;
    v.from_ = size_;
    return S_OK;
}

// Turns a pending collection into a real one; anything else is left as it is. For
// {"a":[1,2],"b":3} both collections have mark 0. Adding a first makes the array from the two
// stacked items, emptying the stack, and then pushes the array. After b, two members are stacked
// and finish() makes the object from them.
HRESULT ValueBuilder::complete(Value& v)
{
    if (v.pendingType_ == JSON_TYPE_NONE)
        return S_OK;
    // The members above its mark are its own: every collection inside it was
    // made, and its members taken off the stack, before it.
    JsonMember* members = stack_ + v.from_;
    size_t count = size_ - v.from_;
    // Lowered before Build, which takes over the references even if it fails; otherwise the
    // destructor would release them again.
    size_ = v.from_;
    JsonValue* made = v.pendingType_ == JSON_TYPE_OBJECT ? JsonCollection::Build<JsonObject>(members, count, arena_)
                                                         : JsonCollection::Build<JsonArray>(members, count, arena_);
    v.pendingType_ = JSON_TYPE_NONE;
    if (!made)
        return E_OUTOFMEMORY;
    v.value_ = made;
    return S_OK;
}

HRESULT ValueBuilder::grow()
{
    size_t cap = capacity_ ? capacity_ * 2 : 64;
    // A failed realloc leaves stack_ intact, so the destructor can still release what is on it.
    void* p =
        cap <= static_cast<size_t>(-1) / sizeof(JsonMember) ? std::realloc(stack_, cap * sizeof(JsonMember)) : nullptr;
    if (!p)
        return E_OUTOFMEMORY;
    stack_ = static_cast<JsonMember*>(p);
    capacity_ = cap;
    return S_OK;
}

// The parent is not needed: its members are known by their place on the stack. complete() must run
// before the push, while the items of v are still on top.
HRESULT ValueBuilder::addMember(Value&, const char* name, size_t n, Value&& v)
{
    HRESULT hr = complete(v);
    if (FAILED(hr))
        return hr;
    // Takes the reference out of v so that its destructor does not release it too.
    JsonValue* value = v.value_;
    v.value_ = nullptr;
    // A decoded name lives in the reader's scratch buffer, which the next one
    // overwrites: it is kept aside until its object is made.
    if (name < text_ || name > textEnd_ || n > static_cast<size_t>(textEnd_ - name)) {
        // Guards the size sum in the malloc call below against wrapping.
        if (n > static_cast<size_t>(-1) - sizeof(KeptName)) {
            value->Release();
            return E_OUTOFMEMORY;
        }
        auto* kept = static_cast<KeptName*>(std::malloc(sizeof(KeptName) + n));
        if (!kept) {
            value->Release();
            return E_OUTOFMEMORY;
        }
        if (n)
            std::memcpy(kept->text, name, n);
        kept->text[n] = 0;
        // The destructor frees the list, so the name stays valid until Build has copied it.
        kept->next = kept_;
        kept_ = kept;
        name = kept->text;
    }
    return push(value, name, n);
}

HRESULT ValueBuilder::appendItem(Value&, Value&& v)
{
    HRESULT hr = complete(v);
    if (FAILED(hr))
        return hr;
    JsonValue* value = v.value_;
    v.value_ = nullptr;
    return push(value, nullptr, 0);
}

// The top-level collection is added to no parent, so this is what builds it. The caller receives
// its only reference.
HRESULT ValueBuilder::finish(Value& v, JsonValue** out)
{
    HRESULT hr = complete(v);
    if (FAILED(hr))
        return hr;
    *out = v.value_;
    v.value_ = nullptr;
    return S_OK;
}

HRESULT ParseDocument(const void* text, size_t length, IJsonObject** out)
{
    ValueBuilder builder(text, length);
    JsonReader<ValueBuilder> reader(builder);
    ValueBuilder::Value top;
    HRESULT hr = reader.read(text, length, top);
    JsonValue* value = nullptr;
    // A successful read has opened with a brace, so the value made is an object and the cast below
    // holds.
    if (SUCCEEDED(hr))
        hr = builder.finish(top, &value);
    if (FAILED(hr))
        return hr;
    *out = static_cast<JsonObject*>(value);
    return S_OK;
}

}  // namespace kestrin::base::json
