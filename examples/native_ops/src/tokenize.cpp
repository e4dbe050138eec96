// text.tokenize: splits payload["text"] into words, reading its code points in
// place, with one str per distinct word that every repeat of it shares.
#include "object_list.hpp"
#include "payload.hpp"
#include "span_table.hpp"
#include "text_ops.hpp"
#include "word_rule.hpp"

#include <cstddef>
#include <vector>

namespace py = pybind11;

namespace text_ops {
namespace {

// The words of `text`, whose code points are stored as `Char` (the str's kind).
// A repeated word is found in a native table of the text's own code points and
// listed again, rather than sliced out once more (PyUnicode_Substring); a
// shared str also hashes only once when text.count looks it up. In
// bench_text.py's tokenize step, a str per token took 0.29-0.32 of findall's
// time, one per distinct word 0.21-0.24 (before the block scan).
template <typename Char> py::list words(PyObject* text, const Char* chars) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(chars);
    SpanTable seen; // a word's code points, numbered as `distinct` is
    std::vector<py::object> distinct;
    std::vector<std::size_t> order; // each token's index in `distinct`
    for_each_word(text, chars, PyUnicode_GET_LENGTH(text), [&](Py_ssize_t start, Py_ssize_t end) {
        const auto offset = static_cast<std::size_t>(start) * sizeof(Char);
        const auto size = static_cast<std::size_t>(end - start) * sizeof(Char);
        const std::uint64_t hash = hash_bytes(bytes + offset, size);
        std::size_t index = seen.find(bytes, bytes + offset, size, hash);
        if (index == SpanTable::npos) {
            distinct.push_back(checked(PyUnicode_Substring(text, start, end)));
            index = seen.insert(offset, size, hash);
        }
        order.push_back(index);
    });
    return list_of(distinct, order);
}

} // namespace

void tokenize(pipeline::Data& data) {
    py::object text = text_of(data, "text.tokenize");
    data.payload["tokens"] =
        with_code_points(text.ptr(), [&](auto* chars) { return words(text.ptr(), chars); });
}

} // namespace text_ops
