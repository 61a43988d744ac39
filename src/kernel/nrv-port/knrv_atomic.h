// The driver's one set of atomic operations and barriers, for any integer or pointer word. Read-modify-
// write operations and knrv_mb are full barriers, as the system's interlocked operations are on x64;
// loads acquire and stores release unless named relaxed.
#pragma once

// A diagnostic snapshot read beside the threads that move what it prints: its values may be stale or
// torn by design, so the thread sanitizer does not watch its plain reads.
#if defined(__SANITIZE_THREAD__)
#define KNRV_SNAPSHOT_READER __attribute__((no_sanitize("thread")))
#else
#define KNRV_SNAPSHOT_READER
#endif

template <typename T>
inline T knrv_atomic_load(const volatile T* word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}
template <typename T>
inline T knrv_atomic_load_relaxed(const volatile T* word) {
    return __atomic_load_n(word, __ATOMIC_RELAXED);
}
template <typename T, typename V>
inline void knrv_atomic_store(volatile T* word, V value) {
    __atomic_store_n(word, (T)value, __ATOMIC_RELEASE);
}
template <typename T, typename V>
inline void knrv_atomic_store_relaxed(volatile T* word, V value) {
    __atomic_store_n(word, (T)value, __ATOMIC_RELAXED);
}

// These answer the value after the operation.
template <typename T, typename V>
inline T knrv_atomic_add(volatile T* word, V value) {
    return __atomic_add_fetch(word, (T)value, __ATOMIC_SEQ_CST);
}
template <typename T, typename V>
inline T knrv_atomic_sub(volatile T* word, V value) {
    return __atomic_sub_fetch(word, (T)value, __ATOMIC_SEQ_CST);
}
template <typename T>
inline T knrv_atomic_inc(volatile T* word) {
    return __atomic_add_fetch(word, (T)1, __ATOMIC_SEQ_CST);
}
template <typename T>
inline T knrv_atomic_dec(volatile T* word) {
    return __atomic_sub_fetch(word, (T)1, __ATOMIC_SEQ_CST);
}

// These answer the value before the operation.
template <typename T, typename V>
inline T knrv_atomic_fetch_add(volatile T* word, V value) {
    return __atomic_fetch_add(word, (T)value, __ATOMIC_SEQ_CST);
}
template <typename T, typename V>
inline T knrv_atomic_fetch_or(volatile T* word, V bits) {
    return __atomic_fetch_or(word, (T)bits, __ATOMIC_SEQ_CST);
}
template <typename T, typename V>
inline T knrv_atomic_fetch_and(volatile T* word, V bits) {
    return __atomic_fetch_and(word, (T)bits, __ATOMIC_SEQ_CST);
}
template <typename T, typename V>
inline T knrv_atomic_exchange(volatile T* word, V value) {
    return __atomic_exchange_n(word, (T)value, __ATOMIC_SEQ_CST);
}
// Stores desired when the word holds expected; answers what the word held.
template <typename T, typename V, typename W>
inline T knrv_atomic_cmpxchg(volatile T* word, V expected, W desired) {
    T seen = (T)expected;
    __atomic_compare_exchange_n(word, &seen, (T)desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return seen;
}

// A locked read-modify-write is a full barrier on x64 and, unlike a bare fence, one the thread sanitizer
// understands.
inline void knrv_mb(void) {
    static volatile int fence_word;
    __atomic_fetch_add(&fence_word, 0, __ATOMIC_SEQ_CST);
}
