// An ordered list of op names, run one by one over a shared Data.
#pragma once

#include <pipeline/pipeline.hpp>

#include <string>
#include <vector>

namespace pipeline {

class Pipeline {
public:
    void add_step(const std::string& name);

    // Needs the interpreter lock. Resolves every step's name anew, just before
    // the step runs, and stops at the first failing step.
    void run(Data& data) const;

private:
    std::vector<std::string> steps;
};

} // namespace pipeline
