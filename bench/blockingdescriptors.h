// While it lives, the two descriptors block, as the baseline's do, so that
// the plain browser side makes the same calls against the host as against
// the plain host; their flags are put back afterwards.
#ifndef KELVO_BENCH_BLOCKINGDESCRIPTORS_H
#define KELVO_BENCH_BLOCKINGDESCRIPTORS_H

namespace kelvo {

class blockingDescriptors {
public:
    blockingDescriptors(int a, int b);
    ~blockingDescriptors();
    blockingDescriptors(const blockingDescriptors&) = delete;
    blockingDescriptors& operator=(const blockingDescriptors&) = delete;

private:
    int mFds[2];
    int mFlags[2];
};

} // namespace kelvo

#endif
