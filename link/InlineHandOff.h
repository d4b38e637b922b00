#pragma once

// The rule of a queue whose producers may do an item's work themselves: a
// producer does it on its own thread only when nothing is ahead of it (no
// item queued, the worker thread not busy with one, no other producer doing
// one); otherwise it queues the item, and the worker takes the next item
// only while no producer is doing one. That spares the worker's wake-up when
// the queue is idle and keeps the items in their order. No lock inside: the
// owner keeps it under its queue's mutex.
class InlineHandOff {
public:
    // Producer: true when it does its item now, then calls endInline();
    // `nothingQueued` is the owner's word on what waits in its queue.
    bool beginInline(bool nothingQueued)
    {
        if (!nothingQueued || worker_ || inline_)
            return false;
        inline_ = true;
        return true;
    }
    void endInline() { inline_ = false; }
    bool inlineRunning() const { return inline_; }

    // Worker: whether it may take the next item, of those `queued`.
    bool workerMayTake(bool queued) const { return queued && !inline_; }
    // From taking an item until the worker is done with it.
    void workerTakes() { worker_ = true; }
    void workerIdle() { worker_ = false; }

private:
    bool worker_ = false;
    bool inline_ = false;
};
