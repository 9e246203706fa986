// The inbound queue and its hold filters: which queued message the
// dispatcher gets, which one a waiter finds, and how holds are added and
// released. Messages reach the queue the only way they can: read from a pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "wire/messagetransceiver.h"

using namespace kelvo;

namespace {

// Gives each test a messageTransceiver that reads from a real pipe, with the write end kept in
// toHost so the test can play the sending side. What the transceiver itself writes goes to
// /dev/null. A test typically adds holds, lets messages arrive, and compares the pointers it gets
// back with those arrive() returned, so it checks which message object came out and not just an
// equal one.
class Queue : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
        toHost = fds[1];
        int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(devNull, 0);
        // The transceiver works on the pipe's read end from here on; the fixture keeps only the
        // write end and closes just that in TearDown.
        transceiver.reset(new messageTransceiver(fds[0], devNull));
    }
    void TearDown() override
    {
        transceiver.reset();
        close(toHost);
    }

    // Makes a message of this type and id arrive, with one byte of payload
    // that tells the messages apart.
    pluginMessage* arrive(messageType type, int id, int tag = 0)
    {
        // The message is written and read back on the same thread. That works because so small a
        // message fits into the pipe's buffer, so the write does not wait for a reader.
        pluginMessage m;
        m.mType = type;
        m.mId = id;
        EXPECT_TRUE(m.appendUint8(tag));
        EXPECT_EQ(transferOk, transceiver->writeMessage(m, toHost));
        pluginMessage* in = nullptr;
        // The pointer returned refers to the message that now sits in the queue. It must not be
        // deleted twice: a test deletes it after taking it out, or directly as
        // LookupsTakeTheOldestMatch does.
        EXPECT_EQ(transferOk, transceiver->readMessage(&in, -3));
        return in;
    }

    // Takes everything the dispatcher would get, in order.
    std::vector<pluginMessage*> dispatchAll()
    {
        std::vector<pluginMessage*> taken;
        // A null result ends the loop, which means that the queue is empty or that just held
        // messages are left. Held ones therefore stay behind, and the caller must delete those
        // returned.
        while (pluginMessage* m = transceiver->getAndRemoveFirstMessage())
            taken.push_back(m);
        return taken;
    }

    std::unique_ptr<messageTransceiver> transceiver;
    int toHost = -1;
};

void deleteAll(const std::vector<pluginMessage*>& messages)
{
    for (pluginMessage* m : messages)
        delete m;
}

} // namespace

TEST_F(Queue, HeldReplyStaysForItsWaiter)
{
    const int r = 17;
    ASSERT_TRUE(transceiver->holdMessageFiltered(msgReturnValue, r));
    pluginMessage* reply = arrive(msgReturnValue, r);
    pluginMessage* request = arrive(msgNppNew, 3);

    // The reply arrived first, so getting the request shows that the dispatcher steps over a held
    // message instead of stopping at it.
    EXPECT_EQ(request, transceiver->getAndRemoveFirstMessage());
    EXPECT_EQ(nullptr, request->mNext) << "taken out of the queue";
    EXPECT_EQ(nullptr, request->mPrev);
    delete request;
    EXPECT_EQ(nullptr, transceiver->getAndRemoveFirstMessage()) << "only the held reply is left";
    EXPECT_EQ(reply, transceiver->getMessageFiltered(msgReturnValue, r));
    EXPECT_EQ(reply, transceiver->getMessageFiltered(msgReturnValue, r)) << "finding does not take";

    // The waiter's order: find the reply, take it out, and only then release the hold. With the
    // hold released first, a dispatch in between could take the reply.
    transceiver->removeFromQueue(reply);
    EXPECT_EQ(nullptr, transceiver->getMessageFiltered(msgReturnValue, r));
    transceiver->unholdMessageFiltered(msgReturnValue, r);
    EXPECT_EQ(nullptr, transceiver->getAndRemoveFirstMessage());
    delete reply;
}

TEST_F(Queue, AHoldMatchesTypeAndIdOnly)
{
    const int r = 40;
    ASSERT_TRUE(transceiver->holdMessageFiltered(msgReturnValue, r));
    // Each of the three free messages differs from the hold in one respect: the type, or an id one
    // above (41) or one below (39). An exact match on both is what holds a message.
    pluginMessage* sameIdOtherType = arrive(msgNppWrite, r);
    pluginMessage* otherId = arrive(msgReturnValue, r + 1);
    pluginMessage* lowerId = arrive(msgReturnValue, r - 1);
    pluginMessage* held = arrive(msgReturnValue, r);
    EXPECT_FALSE(transceiver->isOnHold(sameIdOtherType));
    EXPECT_FALSE(transceiver->isOnHold(otherId));
    EXPECT_FALSE(transceiver->isOnHold(lowerId));
    EXPECT_TRUE(transceiver->isOnHold(held));

    std::vector<pluginMessage*> taken = dispatchAll();
    // Free messages come out in the order they arrived, although the lookups for holds run over a
    // sorted list.
    EXPECT_EQ((std::vector<pluginMessage*>{sameIdOtherType, otherId, lowerId}), taken);
    deleteAll(taken);
    EXPECT_EQ(held, transceiver->getMessageFiltered(msgReturnValue, r));
}

// Holds added in any order must each still be found: a test for a message
// stops at the first entry with a smaller id, so the list must stay sorted.
TEST_F(Queue, HoldsAreFoundWhateverTheOrderOfAdding)
{
    // The orders cover rising, falling and mixed ids, duplicates, the ends of the 16-bit range and
    // a negative id. With 5, 9, 7 kept as added, a search for 7 would end at the 5 and miss its
    // entry.
    const std::vector<std::vector<int>> orders = {
        {5, 9, 7}, {9, 7, 5}, {5, 7, 9}, {7, 5, 9, 9}, {7, 7, 5}, {0, 65000, 3, 65535}, {-1, 2}};
    for (const auto& order : orders) {
        std::string name;
        for (int id : order)
            name += std::to_string(id) + " ";
        SCOPED_TRACE(name);
        for (int id : order)
            ASSERT_TRUE(transceiver->holdMessageFiltered(msgReturnValue, id));

        // As a set this drops duplicates, so 7, 5, 9, 9 gives three ids and each is released once
        // below. That is enough only because one release drops all equal holds.
        std::set<int> heldIds(order.begin(), order.end());
        std::vector<pluginMessage*> probes;
        for (int id : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 65000, 65535})
            probes.push_back(arrive(msgReturnValue, id));
        // For 5, 9, 7 the probes 5, 7 and 9 must be held, while 6 and 8, which lie between them,
        // must be free.
        for (pluginMessage* m : probes)
            EXPECT_EQ(heldIds.count(m->mId) > 0, transceiver->isOnHold(m)) << "id " << m->mId;

        for (int id : heldIds)
            transceiver->unholdMessageFiltered(msgReturnValue, id);
        std::vector<pluginMessage*> taken = dispatchAll();
        // Nothing was dispatched before the release, so all probes must now come out in arrival
        // order. This also leaves an empty queue and no holds for the next round.
        EXPECT_EQ(probes, taken) << "every hold released";
        deleteAll(taken);
    }
}

TEST_F(Queue, ReleasingHolds)
{
    // One release is applied to the holds; afterwards a message for each entry of stillHeld must
    // be held and one for each entry of free must not. The cases share one transceiver, so each
    // has to clean up after itself.
    struct Case {
        const char* name;
        std::vector<std::pair<messageType, int>> holds;
        std::pair<messageType, int> release;
        std::vector<std::pair<messageType, int>> stillHeld;
        std::vector<std::pair<messageType, int>> free;
    };
    const Case cases[] = {
        {"a double hold goes with one release",
         {{msgReturnValue, 8}, {msgReturnValue, 8}},
         {msgReturnValue, 8},
         {},
         {{msgReturnValue, 8}}},
        {"other types and ids stay",
         {{msgNppWrite, 8}, {msgReturnValue, 8}, {msgReturnValue, 6}, {msgReturnValue, 9}},
         {msgReturnValue, 8},
         {{msgNppWrite, 8}, {msgReturnValue, 6}, {msgReturnValue, 9}},
         {{msgReturnValue, 8}}},
        {"the first entry, with the largest id",
         {{msgReturnValue, 3}, {msgReturnValue, 30}, {msgReturnValue, 20}},
         {msgReturnValue, 30},
         {{msgReturnValue, 3}, {msgReturnValue, 20}},
         {{msgReturnValue, 30}}},
        {"the last entry",
         {{msgReturnValue, 3}, {msgReturnValue, 30}},
         {msgReturnValue, 3},
         {{msgReturnValue, 30}},
         {{msgReturnValue, 3}}},
        {"the other type between two of the released one",
         {{msgReturnValue, 5}, {msgNppNew, 5}, {msgReturnValue, 5}},
         {msgReturnValue, 5},
         {{msgNppNew, 5}},
         {{msgReturnValue, 5}}},
        {"a hold that does not exist",
         {{msgReturnValue, 5}},
         {msgReturnValue, 4},
         {{msgReturnValue, 5}},
         {{msgReturnValue, 4}}},
        {"on an empty list", {}, {msgReturnValue, 4}, {}, {{msgReturnValue, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& h : c.holds)
            ASSERT_TRUE(transceiver->holdMessageFiltered(h.first, h.second));
        transceiver->unholdMessageFiltered(c.release.first, c.release.second);

        for (const auto& h : c.stillHeld) {
            pluginMessage* m = arrive(h.first, h.second);
            EXPECT_TRUE(transceiver->isOnHold(m)) << "type " << h.first << " id " << h.second;
        }
        for (const auto& h : c.free) {
            pluginMessage* m = arrive(h.first, h.second);
            EXPECT_FALSE(transceiver->isOnHold(m)) << "type " << h.first << " id " << h.second;
        }
        // Takes out the messages that matched no hold, so that just the ones for stillHeld remain
        // queued.
        deleteAll(dispatchAll());
        // This repeats the release already made and, for double holds, releases twice. Releasing a
        // hold that is not there changes nothing, as two of the cases check.
        for (const auto& h : c.holds)
            transceiver->unholdMessageFiltered(h.first, h.second);
        std::vector<pluginMessage*> rest = dispatchAll();
        // The count shows that the messages for stillHeld were kept back by the dispatch above and
        // became free once their holds were gone.
        EXPECT_EQ(c.stillHeld.size(), rest.size());
        deleteAll(rest);
    }
}

// Nested waits: the inner wait's dispatch loop must not take the reply the
// outer wait expects, and each wait releases only its own hold.
TEST_F(Queue, NestedWaitsKeepTheirReplies)
{
    const int outer = 100, inner = 101;
    ASSERT_TRUE(transceiver->holdMessageFiltered(msgReturnValue, outer));
    ASSERT_TRUE(transceiver->holdMessageFiltered(msgReturnValue, inner));
    pluginMessage* outerReply = arrive(msgReturnValue, outer, 1);
    // The request carries the outer wait's id, 100, but another type, so it must still reach the
    // dispatcher while both replies are held.
    pluginMessage* request = arrive(msgNpnStatus, outer, 2);
    pluginMessage* innerReply = arrive(msgReturnValue, inner, 3);

    EXPECT_EQ(request, transceiver->getAndRemoveFirstMessage());
    delete request;
    EXPECT_EQ(nullptr, transceiver->getAndRemoveFirstMessage());

    // Releasing the hold does not take the reply out of the queue, so it can still be found by
    // type and id afterwards. No dispatch may run between the two steps.
    transceiver->unholdMessageFiltered(msgReturnValue, inner);
    EXPECT_EQ(innerReply, transceiver->getMessageFiltered(msgReturnValue, inner));
    transceiver->removeFromQueue(innerReply);
    delete innerReply;
    EXPECT_EQ(nullptr, transceiver->getAndRemoveFirstMessage()) << "the outer hold still stands";

    transceiver->unholdMessageFiltered(msgReturnValue, outer);
    pluginMessage* found = transceiver->getMessageFiltered(msgReturnValue, outer);
    ASSERT_EQ(outerReply, found);
    // The tag written by arrive() confirms that the payload belongs to the outer reply too.
    EXPECT_EQ(1, found->getUint8(0));
}

TEST_F(Queue, EmptyQueue)
{
    EXPECT_EQ(nullptr, transceiver->getAndRemoveFirstMessage());
    EXPECT_EQ(nullptr, transceiver->getMessageFiltered(msgReturnValue, 0));
    EXPECT_FALSE(transceiver->isOnHold(nullptr));
    // A message that was never queued has no neighbours; removing it must leave its links null.
    pluginMessage stray;
    transceiver->removeFromQueue(&stray);
    EXPECT_EQ(nullptr, stray.mNext);
}

TEST_F(Queue, EveryMessageHeld)
{
    ASSERT_TRUE(transceiver->holdMessageFiltered(msgReturnValue, 1));
    ASSERT_TRUE(transceiver->holdMessageFiltered(msgReturnValue, 2));
    // Ids 2, 1, 2 put a held message at the front, in the middle and at the end, so the
    // dispatcher's search has to run off the end of the queue and return null.
    arrive(msgReturnValue, 2);
    arrive(msgReturnValue, 1);
    arrive(msgReturnValue, 2);
    EXPECT_EQ(nullptr, transceiver->getAndRemoveFirstMessage());
}

TEST_F(Queue, RemovingAMessageThatIsNotQueued)
{
    pluginMessage* a = arrive(msgNppNew, 1);
    pluginMessage* b = arrive(msgNppNew, 2);
    // A message in a list of its own must keep its links, even when it
    // looks like a queued one: the queue is searched by identity.
    pluginMessage otherHead, outsider;
    // The outsider gets the type and id of the queued message a. Were removal to go by type and
    // id, it would take a out, and the dispatch at the end would come back empty.
    outsider.mType = msgNppNew;
    outsider.mId = 1;
    otherHead.insertMessage(&outsider);
    transceiver->removeFromQueue(&outsider);
    EXPECT_EQ(&outsider, otherHead.mNext);
    EXPECT_EQ(&otherHead, outsider.mPrev);

    transceiver->removeFromQueue(b);
    transceiver->removeFromQueue(b); // a second time: no longer queued
    delete b;
    std::vector<pluginMessage*> taken = dispatchAll();
    EXPECT_EQ((std::vector<pluginMessage*>{a}), taken);
    deleteAll(taken);
}

TEST_F(Queue, LookupsTakeTheOldestMatch)
{
    pluginMessage* early = arrive(msgReturnValue, 5, 1);
    pluginMessage* other = arrive(msgReturnValue, 6, 2);
    pluginMessage* late = arrive(msgReturnValue, 5, 3);
    EXPECT_EQ(early, transceiver->getMessageFiltered(msgReturnValue, 5));
    // The id 5 is queued twice, but under another type, so the lookup must find nothing.
    EXPECT_EQ(nullptr, transceiver->getMessageFiltered(msgNppNew, 5));

    // Deleting a queued message keeps the queue whole.
    delete early;
    // With early gone, the lookup moves on to the next match in arrival order, past the message
    // with id 6.
    EXPECT_EQ(late, transceiver->getMessageFiltered(msgReturnValue, 5));
    std::vector<pluginMessage*> taken = dispatchAll();
    EXPECT_EQ((std::vector<pluginMessage*>{other, late}), taken);
    deleteAll(taken);
}
