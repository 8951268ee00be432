// A text that holds a secret (the VPN password): one heap block that is zeroed before it
// is given back, when the text goes and whenever it grows, so no freed copy keeps it.
// It moves (the old holder keeps nothing, not even a short-string buffer) and is never
// copied behind the caller's back: pass it by reference, copy it with copy().
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace norvela {

template <class Char>
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::basic_string_view<Char> text) { assign(text); }
    SecretText(SecretText&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr)),
          m_size(std::exchange(other.m_size, 0)),
          m_capacity(std::exchange(other.m_capacity, 0)) {}
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            wipe();
            m_data = std::exchange(other.m_data, nullptr);
            m_size = std::exchange(other.m_size, 0);
            m_capacity = std::exchange(other.m_capacity, 0);
        }
        return *this;
    }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { wipe(); }

    SecretText copy() const { return SecretText(view()); }

    void assign(std::basic_string_view<Char> text) {
        clear();
        append(text);
    }
    void append(std::basic_string_view<Char> text) {
        reserve(m_size + text.size());
        for (std::size_t i = 0; i < text.size(); ++i) m_data[m_size + i] = text[i];
        m_size += text.size();
        m_data[m_size] = Char();
    }
    void push_back(Char c) {
        if (m_size + 1 > m_capacity) reserve(m_capacity < 8 ? 16 : m_capacity * 2);
        m_data[m_size++] = c;
        m_data[m_size] = Char();
    }
    // Grows to hold `count` characters (and the terminator): a new block, the old one
    // zeroed before it is freed.
    void reserve(std::size_t count) {
        if (count <= m_capacity && m_data) return;
        Char* grown = new Char[count + 1]();
        for (std::size_t i = 0; i < m_size; ++i) grown[i] = m_data[i];
        const std::size_t size = m_size;
        wipe();
        m_data = grown;
        m_size = size;
        m_capacity = count;
    }
    // Zeroes the characters; the block stays for the next assign.
    void clear() {
        zeroFill(m_data, m_size);
        m_size = 0;
    }
    // Zeroes and frees the block.
    void wipe() {
        if (m_data) {
            zeroFill(m_data, m_capacity + 1);
            delete[] m_data;
        }
        m_data = nullptr;
        m_size = 0;
        m_capacity = 0;
    }

    const Char* data() const { return m_data ? m_data : noText(); }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    std::basic_string_view<Char> view() const { return {data(), m_size}; }
    bool operator==(std::basic_string_view<Char> text) const { return view() == text; }

private:
    static const Char* noText() {
        static const Char none[1] = {};
        return none;
    }
    // Through a volatile pointer, so the stores are not dropped as dead before the free.
    static void zeroFill(Char* p, std::size_t n) {
        volatile Char* v = p;
        for (std::size_t i = 0; i < n; ++i) v[i] = Char();
    }

    Char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

using SecretAnsi = SecretText<char>;
using SecretWide = SecretText<char16_t>;

}  // namespace norvela
