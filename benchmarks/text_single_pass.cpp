// The floor for bench_text.py: tokenize, lower-case and count each text in one
// pass, into a hash map of its own, with no Python. Built by the benchmark
// with g++ at run time.
//
//   text_single_pass CORPUS REPEATS [COUNTS]
//
// CORPUS holds the texts as UTF-8, each after its size in bytes (8 bytes,
// little-endian). Prints the number of words, then the seconds of each of
// REPEATS passes over all texts, on one line. With COUNTS, writes each text's counts
// there, in first-seen order: a line "word<TAB>count" each, and an empty line
// after each text.
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// The word rule of korvadyne_text_ops.reference.
bool is_separator(char32_t cp) {
    if (cp < 0x80) {
        const bool alnum =
            (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
        return !alnum;
    }
    return (cp >= 0xA0 && cp <= 0xBF) || (cp >= 0x2000 && cp <= 0x206F) ||
           (cp >= 0x3000 && cp <= 0x303F);
}

bool is_joiner(char32_t cp) {
    return cp == '\'' || cp == '-' || cp == 0x2019;
}

// The code point at `at` (valid UTF-8, as Python wrote it), and its size.
char32_t decode(const unsigned char* at, int& size) {
    const unsigned char c = at[0];
    if (c < 0x80) {
        size = 1;
        return c;
    }
    if (c < 0xE0) {
        size = 2;
        return (char32_t(c & 0x1F) << 6) | (at[1] & 0x3F);
    }
    if (c < 0xF0) {
        size = 3;
        return (char32_t(c & 0x0F) << 12) | (char32_t(at[1] & 0x3F) << 6) | (at[2] & 0x3F);
    }
    size = 4;
    return (char32_t(c & 0x07) << 18) | (char32_t(at[1] & 0x3F) << 12) |
           (char32_t(at[2] & 0x3F) << 6) | (at[3] & 0x3F);
}

void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// ASCII lowered here, the rest by the C library's simple case mapping (which
// knows no final sigma and no change of length, unlike str.lower).
char32_t lower(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= 'A' && cp <= 'Z') ? cp | 0x20 : cp;
    }
    return char32_t(std::towlower(wint_t(cp)));
}

struct Counts {
    std::unordered_map<std::string, std::size_t> index; // word -> its place in `order`
    std::vector<std::pair<std::string, std::size_t>> order;

    void add(const std::string& word) {
        auto [it, inserted] = index.try_emplace(word, order.size());
        if (inserted) {
            order.emplace_back(word, 1);
        } else {
            ++order[it->second].second;
        }
    }
};

Counts count(const unsigned char* text, std::size_t size) {
    Counts counts;
    std::string word;     // the current word, lowered, up to its last word character
    std::size_t kept = 0; // its size before a pending joiner
    bool in_word = false;
    bool after_joiner = false;
    for (std::size_t i = 0; i < size;) {
        int length = 1;
        const char32_t cp = text[i] < 0x80 ? text[i] : decode(text + i, length);
        i += std::size_t(length);
        if (!is_separator(cp)) {
            in_word = true;
            after_joiner = false;
            if (cp < 0x80) {
                word += char(lower(cp));
            } else {
                encode(lower(cp), word);
            }
            kept = word.size();
            continue;
        }
        if (in_word && is_joiner(cp) && !after_joiner) {
            after_joiner = true;
            encode(cp, word);
            continue;
        }
        if (in_word) {
            word.resize(kept);
            counts.add(word);
            word.clear();
            in_word = false;
            after_joiner = false;
        }
    }
    if (in_word) {
        word.resize(kept);
        counts.add(word);
    }
    return counts;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CORPUS REPEATS [COUNTS]\n", argv[0]);
        return 2;
    }
    std::setlocale(LC_CTYPE, "C.UTF-8");
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<unsigned char> corpus((std::istreambuf_iterator<char>(in)),
                                            std::istreambuf_iterator<char>());
    std::vector<std::pair<std::size_t, std::size_t>> texts; // offset, size
    for (std::size_t at = 0; at + 8 <= corpus.size();) {
        std::uint64_t size = 0;
        std::memcpy(&size, corpus.data() + at, 8);
        texts.emplace_back(at + 8, std::size_t(size));
        at += 8 + std::size_t(size);
    }
    std::vector<double> seconds;
    std::size_t words = 0;
    std::vector<Counts> last;
    for (int repeat = 0; repeat < std::atoi(argv[2]); ++repeat) {
        std::vector<Counts> results;
        results.reserve(texts.size());
        const auto start = std::chrono::steady_clock::now();
        for (const auto& [offset, size] : texts) {
            results.push_back(count(corpus.data() + offset, size));
        }
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        words = 0;
        for (const Counts& counts : results) {
            for (const auto& entry : counts.order) {
                words += entry.second;
            }
        }
        last = std::move(results);
    }
    std::printf("%zu", words);
    for (double s : seconds) {
        std::printf(" %.6f", s);
    }
    std::printf("\n");
    if (argc > 3) {
        std::ofstream out(argv[3], std::ios::binary);
        for (const Counts& counts : last) {
            for (const auto& [word, total] : counts.order) {
                out << word << '\t' << total << '\n';
            }
            out << '\n';
        }
    }
    return 0;
}
