// The decoder's row queues: (label, value) pairs of UTF-8 text, without a heap string per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A block of text storage shared by the entries that point into it. The count is not atomic:
// a decoder and its queues are used by one thread at a time.
struct RowTextChunk {
    uint32_t refs;
    uint32_t used;
    uint32_t capacity;
    char bytes[1];  // capacity bytes in fact

    static RowTextChunk* create(size_t capacity);
    static void release(RowTextChunk* chunk)
    {
        if (chunk && --chunk->refs == 0)
            ::operator delete(chunk);
    }
};

// Storage of one decoder's row texts. Texts of a decoding pass are written one after the other
// into one chunk; once the row emission has taken every entry of the chunk, the next pass
// writes over it from the start, so a steady stream of packets allocates nothing.
class RowTextArena
{
public:
    RowTextArena() = default;
    RowTextArena(const RowTextArena&) = delete;
    RowTextArena& operator=(const RowTextArena&) = delete;
    ~RowTextArena() { RowTextChunk::release(current); }

    // Room for n bytes, counted as one more user of the chunk it lies in (set in chunk).
    char* allocate(size_t n, RowTextChunk*& chunk);

private:
    RowTextChunk* current = nullptr;
};

// One text of a row entry: valid as long as the entry it belongs to. Terminated, so c_str()
// is the text itself.
class RowText
{
public:
    RowText() = default;
    RowText(const char* p, size_t n) : p(p), n(uint32_t(n)) {}

    const char* data() const { return p; }
    const char* c_str() const { return p; }
    size_t size() const { return n; }
    bool empty() const { return n == 0; }
    std::string_view view() const { return {p, n}; }
    operator std::string_view() const { return view(); }
    operator std::string() const { return std::string(p, n); }
    int compare(size_t pos, size_t len, const char* s) const { return view().compare(pos, len, s); }

    friend bool operator==(const RowText& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const RowText& a, const char* b) { return a.view() == b; }
    friend bool operator!=(const RowText& a, std::string_view b) { return a.view() != b; }
    friend bool operator!=(const RowText& a, const char* b) { return a.view() != b; }

private:
    const char* p = "";
    uint32_t n = 0;
};

// A row entry: label (a StyledText: label text with up to two "#rrggbb" colour codes) and
// value text, both UTF-8.
class RowPair
{
public:
    RowText first;
    RowText second;

    RowPair() = default;
    // Texts copied into the decoder's arena: the decoder's own pushes.
    RowPair(RowTextArena& arena, std::string_view label, std::string_view value);
    // Texts in storage of the entry's own (tests, tools).
    RowPair(std::string_view label, std::string_view value);
    RowPair(const RowPair& other) : first(other.first), second(other.second), chunk(other.chunk)
    {
        if (chunk)
            ++chunk->refs;
    }
    RowPair(RowPair&& other) noexcept : first(other.first), second(other.second), chunk(other.chunk)
    {
        other.chunk = nullptr;
        other.first = other.second = RowText();
    }
    RowPair& operator=(RowPair other) noexcept
    {
        std::swap(first, other.first);
        std::swap(second, other.second);
        std::swap(chunk, other.chunk);
        return *this;
    }
    ~RowPair() { RowTextChunk::release(chunk); }

private:
    void fill(char* w, std::string_view label, std::string_view value);
    RowTextChunk* chunk = nullptr;
};

// FIFO of row entries. A plain vector: clear() keeps its storage for the next pass.
class RowQueue
{
public:
    using value_type = RowPair;
    using iterator = std::vector<RowPair>::iterator;
    using const_iterator = std::vector<RowPair>::const_iterator;

    bool empty() const { return head == items.size(); }
    size_t size() const { return items.size() - head; }
    void clear()
    {
        items.clear();
        head = 0;
    }

    iterator begin() { return items.begin() + std::ptrdiff_t(head); }
    iterator end() { return items.end(); }
    const_iterator begin() const { return items.begin() + std::ptrdiff_t(head); }
    const_iterator end() const { return items.end(); }

    RowPair& front() { return items[head]; }
    const RowPair& front() const { return items[head]; }
    RowPair& back() { return items.back(); }
    const RowPair& back() const { return items.back(); }
    RowPair& operator[](size_t i) { return items[head + i]; }
    const RowPair& operator[](size_t i) const { return items[head + i]; }

    template <typename... Args>
    RowPair& emplace_back(Args&&... args)
    {
        return items.emplace_back(std::forward<Args>(args)...);
    }
    void push_back(RowPair entry) { items.push_back(std::move(entry)); }
    void pop_front()
    {
        items[head] = RowPair();
        if (++head == items.size())
            clear();
    }

private:
    std::vector<RowPair> items;
    size_t head = 0;
};
