// The bytes being written (a JSON line, a batch's pickle data): one buffer, grown by
// doubling, made into a bytes object once at the end.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstring>

namespace pipeline {

class OutputBuffer {
public:
    OutputBuffer() = default;
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;
    ~OutputBuffer() { PyMem_Free(data_); }

    // Room for `more` bytes past the end; false with MemoryError set.
    bool reserve(size_t more) { return capacity_ - size_ >= more || grow(more); }

    // Writes into room that reserve() made.
    char* end() { return data_ + size_; }
    void advance_to(char* written_end) { size_ = static_cast<size_t>(written_end - data_); }
    void put(char c) { data_[size_++] = c; }
    void put(const char* text, size_t length) {
        std::memcpy(data_ + size_, text, length);
        size_ += length;
    }

    bool append(const char* text, size_t length) {
        if (!reserve(length)) {
            return false;
        }
        put(text, length);
        return true;
    }

    PyObject* bytes() const {
        return PyBytes_FromStringAndSize(data_, static_cast<Py_ssize_t>(size_));
    }

private:
    [[gnu::noinline]] bool grow(size_t more) {
        const auto limit = static_cast<size_t>(PY_SSIZE_T_MAX);
        if (more > limit - size_) {
            PyErr_NoMemory();
            return false;
        }
        size_t capacity = capacity_ == 0 ? initial_capacity : capacity_;
        while (capacity - size_ < more) {
            capacity = capacity > limit / 2 ? limit : capacity * 2;
        }
        void* grown = PyMem_Realloc(data_, capacity);
        if (grown == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        data_ = static_cast<char*>(grown);
        capacity_ = capacity;
        return true;
    }

    static constexpr size_t initial_capacity = 1024;
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

} // namespace pipeline
