// The native text ops: each reads one payload key and writes the next. Pipelines
// call them with the interpreter lock held, so they use the Python API freely.
#pragma once

#include <pipeline/pipeline.hpp>

namespace text_ops {

// payload["text"] (str) -> payload["tokens"] (list of str).
void tokenize(pipeline::Data& data);
// payload["tokens"] -> the same tokens, lower-cased by Unicode rules.
void lowercase(pipeline::Data& data);
// payload["tokens"] -> payload["counts"] (dict token -> int, first-seen order).
void count(pipeline::Data& data);
// payload["text"] -> payload["counts"], as the three above give it, in one pass
// with no Python object per token.
void word_counts(pipeline::Data& data);

} // namespace text_ops
