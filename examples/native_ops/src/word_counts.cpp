// text.word_counts: payload["text"] -> payload["counts"] in one pass, what
// text.tokenize, text.lowercase and text.count give together, with Python
// objects made only for the distinct words.
#include "payload.hpp"
#include "span_table.hpp"
#include "str_lower.hpp"
#include "text_ops.hpp"
#include "word_rule.hpp"
#include "word_table.hpp"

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
    WordTally(PyObject* text, const Char* chars) : text_(text), chars_(chars) {}

    // What scan_words() calls for each word. An ASCII word is lowered and
    // hashed as it is scanned, eight bytes at a time, as str.lower() would
    // lower it; any other word waits for its end.
    void begin() {
        ascii_ = true;
        out_ = 0;
        word_ = PyUnicode_1BYTE_KIND;
        shift_ = 8;
        hash_ = PaddedKeyHash();
    }

    void add(Char c) {
        if (c >= 0x80) {
            ascii_ = false;
        }
        if (!ascii_) {
            return;
        }
        const std::uint64_t lowered = (c >= 'A' && c <= 'Z') ? (c | 0x20) : c;
        word_ |= lowered << shift_;
        shift_ += 8;
        if (shift_ == 64) {
            flush();
        }
    }

    void end(Py_ssize_t start, Py_ssize_t end) {
        if (!ascii_) {
            add_other(start, end);
            return;
        }
        const std::size_t size = out_ + shift_ / 8;
        if (shift_ != 0) {
            flush();
        }
        count(size, hash_.finish_with(size), py::object());
    }

    // The counts, a str and an int per distinct word, in first-seen order.
    py::dict counts() const {
        const std::vector<std::size_t> totals = words_.totals();
        py::dict counts;
        for (std::size_t word = 0; word < totals.size(); ++word) {
            py::object key = objects_[word] ? objects_[word] : ascii_str(word);
            py::object total = checked(PyLong_FromSize_t(totals[word] + repeats_[word]));
            // An exact str key: no Python code runs.
            if (PyDict_SetItem(counts.ptr(), key.ptr(), total.ptr()) < 0) {
                throw py::error_already_set();
            }
        }
        return counts;
    }

private:
    // The eight bytes of the key gathered so far, stored and hashed.
    void flush() {
        if (key_.size() < out_ + 8) {
            key_.resize(2 * (out_ + 8));
        }
        std::memcpy(key_.data() + out_, &word_, 8);
        hash_.add(word_);
        out_ += 8;
        word_ = 0;
        shift_ = 0;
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
            ++repeats_[word_of_spelling_[spelling]];
            return;
        }
        py::object written = checked(PyUnicode_Substring(text_, start, end));
        py::object lowered = checked(PyObject_CallOneArg(str_lower(), written.ptr()));
        const auto kind = static_cast<unsigned char>(PyUnicode_KIND(lowered.ptr()));
        const auto* data = static_cast<const unsigned char*>(PyUnicode_DATA(lowered.ptr()));
        const std::size_t key_size =
            1 + static_cast<std::size_t>(PyUnicode_GET_LENGTH(lowered.ptr())) * kind;
        key_.assign(WordTable::padded(key_size), 0);
        key_[0] = kind;
        std::memcpy(key_.data() + 1, data, key_size - 1);
        const std::size_t word =
            count(key_size, hash_padded(key_.data(), key_size), std::move(lowered));
        word_of_spelling_.push_back(word);
        spellings_.insert(offset, size, hash);
    }

    // Counts the lower-cased word whose key is the first `size` bytes of key_,
    // and returns its number. A new word keeps `object`, its str when there is
    // one yet.
    std::size_t count(std::size_t size, std::uint64_t hash, py::object object) {
        const std::size_t word = words_.count(key_.data(), size, hash);
        if (word == objects_.size()) {
            objects_.push_back(std::move(object));
            repeats_.push_back(0);
        }
        return word;
    }

    // The str of a word lowered here: ASCII, its key after the kind byte.
    py::object ascii_str(std::size_t word) const {
        const std::size_t length = words_.size_of(word) - 1;
        py::object str = checked(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
        std::memcpy(PyUnicode_1BYTE_DATA(str.ptr()), words_.key(word) + 1, length);
        return str;
    }

    PyObject* text_;
    const Char* chars_;
    WordTable words_;     // the lower-cased words, numbered as objects_
    SpanTable spellings_; // non-ASCII words as the text writes them
    std::vector<std::size_t> word_of_spelling_;
    std::vector<unsigned char> key_; // the key being looked up, padded
    // The ASCII word being scanned: its key's bytes in key_ so far, the next
    // eight bytes and how many bits of them are filled, and their hash.
    bool ascii_ = true;
    std::size_t out_ = 0;
    std::uint64_t word_ = 0;
    unsigned shift_ = 0;
    PaddedKeyHash hash_;
    // By word: its count as a non-ASCII spelling seen before, not in words_.
    std::vector<std::size_t> repeats_;
    std::vector<py::object> objects_; // a word's str; null until counts() for ASCII ones
};

template <typename Char> py::dict counts_of(PyObject* text, const Char* chars) {
    WordTally<Char> tally(text, chars);
    scan_words(text, chars, PyUnicode_GET_LENGTH(text), tally);
    return tally.counts();
}

} // namespace

void word_counts(pipeline::Data& data) {
    py::object text = text_of(data, "text.word_counts");
    data.payload["counts"] =
        with_code_points(text.ptr(), [&](auto* chars) { return counts_of(text.ptr(), chars); });
}

} // namespace text_ops
