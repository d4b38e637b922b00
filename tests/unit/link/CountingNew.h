#pragma once

// The unit tests' operator new counts its calls on a thread while a
// CountingNew is alive there, so a test can show that a path allocates
// nothing.
class CountingNew {
public:
    CountingNew();
    ~CountingNew();
    CountingNew(const CountingNew&) = delete;
    CountingNew& operator=(const CountingNew&) = delete;
    // Calls on this thread since construction.
    long calls() const;

private:
    long start_;
};
