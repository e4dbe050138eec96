// An ordered list of op names, run one by one over a shared Data.
#pragma once

#include "op_table.hpp"

#include <pipeline/pipeline.hpp>

#include <string>
#include <vector>

namespace pipeline {

class Pipeline {
public:
    void add_step(const std::string& name);

    // Needs the interpreter lock, and stops at the first failing step.
    void run(Data& data) const;

private:
    struct Step {
        std::string name;
        // The entry this name resolved to, kept for the process: an entry
        // never changes, moves or disappears, so looking the name up again
        // would find the same one. A name that has not resolved is looked up
        // at every run. Read and written with the interpreter lock held.
        mutable const OpEntry* resolved = nullptr;
        // The entry's native function or Python object, copied beside the
        // step once resolved: a step then reads nothing but itself. The
        // native-step figure of `make bench` went from 0.090 to 0.078 of the
        // loop; a Python step, under callgrind, from 541 to 525 instructions.
        mutable CppOpFn cpp_fn = nullptr;
        mutable PyObject* callable = nullptr; // borrowed from the table, which never releases it
    };

    static void resolve(const Step& step);

    std::vector<Step> steps;
};

} // namespace pipeline
