#pragma once

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

// A thread with std::thread's use (start on construction, join, joinable,
// move), started by the wx library. The library keeps log state for each
// thread that logs and gives it back only for threads it started itself, so
// a plain std::thread that logs leaves about 1.7 kB behind until exit: a
// thread per connection or request would grow without bound.
class JoinableThread {
    // Marks the constructor that starts a body, apart from the one taking any callable.
    struct Start {};

public:
    JoinableThread() noexcept;
    // Throws std::system_error when no thread can be had, as std::thread does.
    template <class F, class... Args,
              class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, JoinableThread> &&
                                       !std::is_same_v<std::decay_t<F>, Start>>>
    explicit JoinableThread(F&& f, Args&&... args)
        : JoinableThread(Start{}, std::make_unique<Runner<std::decay_t<F>, std::decay_t<Args>...>>(
                                      std::forward<F>(f), std::forward<Args>(args)...))
    {
    }
    JoinableThread(JoinableThread&& other) noexcept;
    // As for std::thread, replacing or destroying one not yet joined ends
    // the process.
    JoinableThread& operator=(JoinableThread&& other) noexcept;
    ~JoinableThread();

    // Has the library make the locks it would otherwise make on first use,
    // from whichever thread comes first, behind a guard the thread checker
    // cannot see. Called on the main thread before it starts any other.
    static void makeLibraryLocks();

    bool joinable() const noexcept;
    // Throws std::system_error as std::thread does: invalid_argument when
    // not joinable, resource_deadlock_would_occur from the thread itself.
    void join();

private:
    class Body {
    public:
        virtual ~Body() = default;
        virtual void run() noexcept = 0;
    };
    template <class F, class... Args>
    class Runner : public Body {
    public:
        template <class G, class... A>
        explicit Runner(G&& f, A&&... args) : f_(std::forward<G>(f)), args_(std::forward<A>(args)...)
        {
        }
        // An exception out of the body ends the process, as for std::thread.
        void run() noexcept override { std::apply(std::move(f_), std::move(args_)); }

    private:
        F f_;
        std::tuple<Args...> args_;
    };
    class Thread;

    JoinableThread(Start, std::unique_ptr<Body> body);

    std::unique_ptr<Thread> thread_;
};
