// text.word_counts: payload["text"] -> payload["counts"] in one pass, what
// text.tokenize, text.lowercase and text.count give together, with Python
// objects made only for the distinct words.
#include "ascii_bytes.hpp"
#include "payload.hpp"
#include "span_table.hpp"
#include "str_lower.hpp"
#include "text_ops.hpp"
#include "word_rule.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace text_ops {
namespace {

// The lower-cased words of one text with their totals. A lower-cased word is
// keyed by the bytes a str of it would hold: its kind (1, 2 or 4 bytes per code
// point, the narrowest that fits, as every str is stored), then its code points.
// So "The", "THE" and "the", or "Kelvin" and "\u212Aelvin", meet in one entry.
template <typename Char> class WordTally {
public:
    WordTally(PyObject* text, const Char* chars)
        : text_(text), chars_(chars), length_(PyUnicode_GET_LENGTH(text)) {}

    // Counts text[start:end]: an ASCII word by a key made here, any other
    // word by add_other().
    void add(Py_ssize_t start, Py_ssize_t end) {
        std::size_t size = 0;
        std::uint64_t hash = 0;
        if (lower_ascii(start, end, size, hash)) {
            count(ascii_key_.data(), size, hash, py::object());
        } else {
            add_other(start, end);
        }
    }

    // The counts, a str and an int per distinct word, in first-seen order.
    py::dict counts() const {
        py::dict counts;
        for (std::size_t word = 0; word < totals_.size(); ++word) {
            py::object key = objects_[word] ? objects_[word] : ascii_str(word);
            py::object total = checked(PyLong_FromSize_t(totals_[word]));
            // An exact str key: no Python code runs.
            if (PyDict_SetItem(counts.ptr(), key.ptr(), total.ptr()) < 0) {
                throw py::error_already_set();
            }
        }
        return counts;
    }

private:
    // Makes the key of text[start:end] in ascii_key_, lowered as str.lower()
    // would lower it, eight bytes at a time, with its size and hash; false for
    // a word with other code points.
    bool lower_ascii(Py_ssize_t start, Py_ssize_t end, std::size_t& key_size,
                     std::uint64_t& key_hash) {
        const Char* chars = chars_ + start;
        const auto size = static_cast<std::size_t>(end - start) + 1; // the kind byte first
        if (ascii_key_.size() < padded(size)) {
            ascii_key_.resize(2 * padded(size));
        }
        unsigned char* out = ascii_key_.data();
        const Char* end_of_text = chars_ + length_;
        const auto length = static_cast<std::size_t>(end - start);
        PaddedKeyHash hash;
        bool ascii = true;
        // Key byte k is code point k - 1, after the kind byte.
        std::uint64_t word = PyUnicode_1BYTE_KIND |
                             (ascii_bytes(chars, length < 7 ? length : 7, end_of_text, ascii) << 8);
        for (std::size_t k = 0;;) {
            if (!ascii) {
                return false;
            }
            word = lower_ascii_bytes(word);
            std::memcpy(out + k, &word, 8);
            hash.add(word);
            k += 8;
            if (k >= size) {
                break;
            }
            word = ascii_bytes(chars + k - 1, size - k, end_of_text, ascii);
        }
        key_size = size;
        key_hash = hash.finish_with(size);
        return true;
    }

    // A word with other code points, lowered by str.lower once per distinct
    // spelling: C++ has no Unicode case tables, and the result must be
    // str.lower's for that word on its own (a final sigma included).
    void add_other(Py_ssize_t start, Py_ssize_t end) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(chars_);
        const auto offset = static_cast<std::size_t>(start) * sizeof(Char);
        const auto size = static_cast<std::size_t>(end - start) * sizeof(Char);
        const std::uint64_t hash = hash_bytes(bytes + offset, size);
        const std::size_t spelling = spellings_.find(bytes, bytes + offset, size, hash);
        if (spelling != SpanTable::npos) {
            ++totals_[word_of_spelling_[spelling]];
            return;
        }
        py::object written = checked(PyUnicode_Substring(text_, start, end));
        py::object lowered = checked(PyObject_CallOneArg(str_lower(), written.ptr()));
        const auto kind = static_cast<unsigned char>(PyUnicode_KIND(lowered.ptr()));
        const auto* data = static_cast<const unsigned char*>(PyUnicode_DATA(lowered.ptr()));
        const std::size_t key_size =
            1 + static_cast<std::size_t>(PyUnicode_GET_LENGTH(lowered.ptr())) * kind;
        key_.assign(padded(key_size), 0);
        key_[0] = kind;
        std::memcpy(key_.data() + 1, data, key_size - 1);
        const std::size_t word =
            count(key_.data(), key_size, hash_padded(key_.data(), key_size), std::move(lowered));
        word_of_spelling_.push_back(word);
        spellings_.insert(offset, size, hash);
    }

    // Counts the lower-cased word whose key is the `size` bytes at `key`, and
    // returns its number. A new word keeps `object`, its str when there is one
    // yet.
    std::size_t count(const unsigned char* key, std::size_t size, std::uint64_t hash,
                      py::object object) {
        std::size_t word = words_.find<true>(keys_.data(), key, size, hash);
        if (word == SpanTable::npos) {
            totals_.push_back(0);
            objects_.push_back(std::move(object));
            word = words_.insert(keys_.size(), size, hash);
            // With its zero padding, as find<true>() reads it.
            keys_.insert(keys_.end(), key, key + padded(size));
        }
        ++totals_[word];
        return word;
    }

    static std::size_t padded(std::size_t size) { return (size + 7) & ~std::size_t{7}; }

    // The str of a word lowered here: ASCII, its key after the kind byte.
    py::object ascii_str(std::size_t word) const {
        const std::size_t length = words_.size_of(word) - 1;
        py::object str = checked(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
        std::memcpy(PyUnicode_1BYTE_DATA(str.ptr()), keys_.data() + words_.offset(word) + 1,
                    length);
        return str;
    }

    PyObject* text_;
    const Char* chars_;
    Py_ssize_t length_;
    SpanTable words_;                 // the lower-cased words' keys, in keys_, numbered as totals_
    std::vector<unsigned char> keys_; // every word's key, padded, one after another
    SpanTable spellings_;             // non-ASCII words as the text writes them
    std::vector<std::size_t> word_of_spelling_;
    std::vector<unsigned char> ascii_key_; // the key of an ASCII word, padded
    std::vector<unsigned char> key_;       // the key of another word, padded
    std::vector<std::size_t> totals_;
    std::vector<py::object> objects_; // a word's str; null until counts() for ASCII ones
};

template <typename Char> py::dict counts_of(PyObject* text, const Char* chars) {
    WordTally<Char> tally(text, chars);
    for_each_word(text, chars, PyUnicode_GET_LENGTH(text),
                  [&](Py_ssize_t start, Py_ssize_t end) { tally.add(start, end); });
    return tally.counts();
}

} // namespace

void word_counts(pipeline::Data& data) {
    py::object text = text_of(data, "text.word_counts");
    data.payload["counts"] =
        with_code_points(text.ptr(), [&](auto* chars) { return counts_of(text.ptr(), chars); });
}

} // namespace text_ops
