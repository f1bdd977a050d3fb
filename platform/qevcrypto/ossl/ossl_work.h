// The library's OpenSSL work, held off over a fork of the process. OpenSSL's
// locks are its own and no fork handler of OpenSSL's takes them: a lock that
// one thread holds inside OpenSSL at a fork (the method store's, while a
// digest or a certificate's extensions are fetched) stays held in the child,
// whose own OpenSSL work then waits on it for ever. So every thread of the
// library marks its OpenSSL work with an OsslWork, and the process's fork
// handler (qev_fork.h) forks only once no thread but the forking one is
// inside such work.
//
// The gate is fair to the fork: a fork that asks closes it to new work at
// once and waits only for the work already inside; work that comes meanwhile
// waits until the fork is made, however busy the threads are. Only the
// outermost mark of a thread counts; a thread that forks from inside its own
// work (a progress callback) is not waited for. A long piece of work (a key
// pair) lets a waiting fork pass at its steps, where OpenSSL holds no lock.
// Work that never reaches an OpenSSL lock is not marked: copying, comparing
// and freeing a value that holds no OpenSSL object.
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

// Called inside a long piece of work, at a point where OpenSSL holds none of
// its locks: where a fork is waiting, the thread steps out until it is made.
void LetForkPass();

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
