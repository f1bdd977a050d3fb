// The library's OpenSSL work, held off over a fork of the process. OpenSSL's
// locks are its own and no fork handler of OpenSSL's takes them: a lock that
// one thread holds inside OpenSSL at a fork (the method store's, while a
// digest or a certificate's extensions are fetched) stays held in the child,
// whose own OpenSSL work then waits on it for ever. So every thread of the
// library marks its OpenSSL work with an OsslWork, and the process's fork
// handler (qev_fork.h) forks only while no thread but the forking one is
// inside such work; a thread that comes to its work meanwhile waits until the
// fork is made.
//
// An outermost mark costs two atomic operations on one counter and a read of
// a flag. The gate holds nothing the handler waits for: the handler closes it
// with the other registered locks, all of them at once or none, so a thread
// that holds a registered lock while it waits at the gate never makes the
// handler wait for it; and where threads are inside, a thread that comes to
// its work waits at most a millisecond for the fork before it goes in.
// What is marked, and so what a forked child may do, is said in qev_fork.h.
#pragma once

namespace kestrin::qevcrypto::ossl {

class OsslWork {
public:
    OsslWork();
    ~OsslWork();
    OsslWork(const OsslWork&) = delete;
    OsslWork& operator=(const OsslWork&) = delete;
};

// A table slot whose whole call is marked: Marked<&function>::Call.
template <auto Function>
struct Marked;

template <class R, class... A, R (*Function)(A...)>
struct Marked<Function> {
    static R Call(A... arguments)
    {
        OsslWork work;
        return Function(arguments...);
    }
};

}  // namespace kestrin::qevcrypto::ossl
