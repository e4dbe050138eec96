// An ordered list of op names, run one by one over a shared Data.
#pragma once

#include "core/op_table.hpp"

#include <pipeline/pipeline.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace pipeline {

class Pipeline {
public:
    // How a step's name was given, so that it reads back as the same type.
    enum class NameType : unsigned char { Text, Bytes };

    // A step's name as given: a str, stored as its UTF-8, or bytes.
    struct StepName {
        std::string name;
        NameType type = NameType::Text;
        mutable pybind11::object shown; // see step_name_object
    };

    void add_step(const std::string& name);
    void add_step(const std::string& name, NameType type);
    // Appends every name or, if memory runs out, none: the names are moved in
    // after room for all of them is made.
    void add_steps(std::vector<StepName>&& names);

    // The steps as they are now, for the package's own reading of them; a run
    // reads only what it fixed at its start.
    std::size_t step_count() const { return steps.size(); }
    const std::string& step_name(std::size_t index) const { return steps[index].name; }
    NameType step_name_type(std::size_t index) const { return steps[index].type; }
    // The name as Python reads it back, made by the first reader and kept with
    // the step, which never changes (needs the interpreter lock).
    pybind11::object& step_name_object(std::size_t index) const { return steps[index].shown; }

    // Needs the interpreter lock, and stops at the first failing step.
    void run(Data& data) const;
    // The same, for a caller that has the Python Data holding `data` at hand
    // (borrowed): its Python steps get that object with no lookup. When a step
    // throws and `failed_step` is not null, `*failed_step` is set to its index
    // before the exception leaves.
    void run(Data& data, PyObject* owner, std::size_t* failed_step = nullptr) const;

private:
    struct Step {
        std::string name;
        NameType type = NameType::Text;
        mutable pybind11::object shown; // see step_name_object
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
