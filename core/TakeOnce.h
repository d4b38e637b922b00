#pragma once

#include <memory>
#include <mutex>

// An object handed over once, through a channel that copies what it carries
// (the event bus copies its payloads). Every copy shares one cell: the first
// take() gets the object, later ones get nothing, and an object nobody took
// is destroyed with the last copy. The deleter is fixed where the holder is
// made, so code that only passes a holder along needs no definition of T.
template <class T>
class TakeOnce {
public:
    TakeOnce() = default;
    explicit TakeOnce(std::unique_ptr<T> object)
    {
        if (object)
            cell_ = std::make_shared<Cell>(std::move(object));
    }

    // The object, or null when there was none or another copy took it.
    std::unique_ptr<T> take()
    {
        if (!cell_)
            return nullptr;
        std::lock_guard<std::mutex> lock(cell_->mutex);
        return std::move(cell_->object);
    }

    // What the holder refers to, taken or not; for logs and records only.
    const void* identity() const { return cell_.get(); }

private:
    struct Cell {
        explicit Cell(std::unique_ptr<T> o) : object(std::move(o)) {}
        std::mutex mutex;
        std::unique_ptr<T> object;
    };
    std::shared_ptr<Cell> cell_;
};
