// Watches an instance across a call into the plugin or a wait for the
// browser: either may serve a request that destroys the instance. Once the
// call returns, gone() tells whether the instance may still be touched.
#ifndef KELVO_INSTANCEWATCH_H
#define KELVO_INSTANCEWATCH_H

class pluginInstance;

class instanceWatch {
public:
    explicit instanceWatch(const pluginInstance* instance);
    ~instanceWatch();
    instanceWatch(const instanceWatch&) = delete;
    instanceWatch& operator=(const instanceWatch&) = delete;

    bool gone() const { return mGone; }

    // Called by the instance's destructor: marks every watch on it.
    static void instanceDestroyed(const pluginInstance* instance);

private:
    const pluginInstance* mInstance;
    bool mGone;
    instanceWatch* mNext;
};

#endif
