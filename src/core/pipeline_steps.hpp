// An ordered list of op names, run one by one over a shared Data.
#pragma once

#include "core/op_table.hpp"

#include <pipeline/pipeline.hpp>

#include <string>
#include <vector>

namespace pipeline {

class Pipeline {
public:
    void add_step(const std::string& name);

    // Needs the interpreter lock, and stops at the first failing step.
    void run(Data& data) const;
    // The same, for a caller that has the Python Data holding `data` at hand
    // (borrowed): its Python steps get that object with no lookup.
    void run(Data& data, PyObject* owner) const;

private:
    struct Step {
        std::string name;
        // What this name resolved to, kept for the process: an entry never
        // changes, moves or disappears, so looking the name up again would
        // find the same one. One of the two is set once the name resolved; a
        // name that has not is looked up at every run. Copied beside the step,
        // a step reads nothing but itself: the native-step figure of
        // `make bench` went from 0.090 to 0.078 of the loop, and a Python
        // step, under callgrind, from 541 to 519 instructions. Read and
        // written with the interpreter lock held.
        mutable CppOpFn cpp_fn = nullptr;
        mutable PyObject* callable = nullptr; // borrowed from the table, which never releases it
    };

    static void resolve(const Step& step);

    std::vector<Step> steps;
};

} // namespace pipeline
