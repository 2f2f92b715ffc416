/*
 * Checks how a database registers, hands out, walks and deletes write groups, and how it copies
 * its own state into them. Groups are made by CreateWriteGroup or the NewGroup helper and borrowed
 * by ID; a borrowed reference is given back with Release. Changes leave marks in the database's
 * flags GroupsChanged and CheckPreviousValuesPending, so several tests clear a flag before the
 * step they look at. The last test runs DoChangeWriteGroup over a table of database states, once
 * writable and once read-only.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

#include "support/WriteTestSupport.h"

namespace {

using namespace WriteTest;

TEST(WriteGroupRegistry, CreateGivesANewIdAndMarksTheGroupsChanged) {
  WriteDataBase db;
  // A last argument of 0 asks for a new ID; a nonzero one registers the group under that ID.
  const int64_t id = db.CreateWriteGroup(0, 3, 0);
  EXPECT_NE(id, 0);
  EXPECT_TRUE(db.GroupsChanged.load());
  EXPECT_TRUE(db.FindWriteGroup(id));
  EXPECT_EQ(db.GetWriteGroupCount(), 1);
  TPHDBWriteChannelGroup* group = db.GetWriteGroupRef(id);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->OwnerId, db.GetDataBaseId());
  EXPECT_EQ(group->Flags, 0x28);  // preset 3
  Client::TPChannelGroup::Release(group);
}

TEST(WriteGroupRegistry, CreateWhileShuttingDownMakesNothing) {
  WriteDataBase db;
  db.SetShuttingDown(true);
  // The answer 0 stands for no group, which works because a created group's ID is not 0.
  EXPECT_EQ(db.CreateWriteGroup(0, 3, 0), 0);
  EXPECT_EQ(db.GetWriteGroupCount(), 0);
  EXPECT_FALSE(db.GroupsChanged.load());
}

TEST(WriteGroupRegistry, ReadOnlyAndNoFlushOnCloseReachTheNewGroup) {
  WriteDataBase db;
  db.ReadOnly = true;
  db.NoFlushOnClose = true;
  TPHDBWriteChannelGroup* group = db.GetWriteGroupRef(db.CreateWriteGroup(0, 3, 0));
  EXPECT_EQ(group->StatusFlags & TPHDBWriteChannelGroup::StatusReadOnly, TPHDBWriteChannelGroup::StatusReadOnly);
  // Preset 3 alone gives 0x28, that is 0x20 + 0x08; without 0x20 the 0x08 remains.
  EXPECT_EQ(group->Flags, 0x08);  // 0x20 cleared
  Client::TPChannelGroup::Release(group);
}

// Creating under a registered ID keeps the group object, so borrowed pointers stay valid, but
// resets its contents: the name, the channels and the entries go. The value stored in channel A's
// entry must be released by this, which the pool's byte count shows at the end.
TEST(WriteGroupRegistry, CreatingARegisteredIdAssignsTheFreshGroup) {
  const int64_t before = ValuePoolBytes();
  {
    WriteDataBase db;
    TPHDBWriteChannelGroup* group = NewGroup(db, {kChannelA, kChannelB});
    const int64_t id = group->ID;
    {
      TPLockHolder hold(group->WriteLock());
      group->Name = "mine";
      group->FindChannelInfo(kChannelA)->LastValue = Double(kChannelA, kStart, 1.0);
    }
    EXPECT_EQ(db.CreateWriteGroup(0, 3, id), id);
    EXPECT_EQ(db.GetWriteGroupCount(), 1);
    TPHDBWriteChannelGroup* again = db.GetWriteGroupRef(id);
    EXPECT_EQ(again, group);
    EXPECT_EQ(group->GetGroupName(), "unknown");
    EXPECT_EQ(group->GetChannelCount(), 0);
    EXPECT_EQ(group->GetChannelInfoCount(), 0u);
    Client::TPChannelGroup::Release(again);
    Client::TPChannelGroup::Release(group);
  }
  EXPECT_EQ(ValuePoolBytes(), before);
}

TEST(WriteGroupRegistry, TheIdWalkAnswersEachGroupOnceAndZeroBeyond) {
  WriteDataBase db;
  // An empty registry answers 0 even for index 0, the same answer as for an index out of range.
  EXPECT_EQ(db.GetWriteGroupID(0), 0);
  std::set<int64_t> made;
  for (int i = 0; i < 5; ++i) made.insert(db.CreateWriteGroup(0, 3, 0));
  std::set<int64_t> walked;
  for (int i = 0; i < db.GetWriteGroupCount(); ++i) walked.insert(db.GetWriteGroupID(i));
  EXPECT_EQ(walked, made);
  EXPECT_EQ(db.GetWriteGroupID(5), 0);
  EXPECT_EQ(db.GetWriteGroupID(-1), 0);
  // Backwards and after a jump the walk starts over and still answers the same order.
  const int64_t third = db.GetWriteGroupID(2);
  EXPECT_EQ(db.GetWriteGroupID(1), db.GetWriteGroupID(1));
  EXPECT_EQ(db.GetWriteGroupID(2), third);
  // A removal resets the cache: the walk over four answers the rest once.
  db.DelWriteGroup(third);
  // The expected set loses the same ID. The count is now 4, so the loop below asks for indexes 0
  // to 3.
  made.erase(third);
  walked.clear();
  for (int i = 0; i < db.GetWriteGroupCount(); ++i) walked.insert(db.GetWriteGroupID(i));
  EXPECT_EQ(walked, made);
}

TEST(WriteGroupRegistry, DeleteOfAnUnknownIdIsRefusedWithoutFlags) {
  WriteDataBase db;
  // Nothing was created, so no ID is registered. A refused delete must not set the flags, since
  // they would announce a change that did not happen.
  EXPECT_FALSE(db.DeleteWriteGroup(1234));
  EXPECT_FALSE(db.GroupsChanged.load());
  EXPECT_FALSE(db.CheckPreviousValuesPending.load());
}

TEST(WriteGroupRegistry, ADeletedGroupLivesOnForItsBorrowerWithoutCallback) {
  WriteDataBase db;
  TPHDBWriteChannelGroup* group = NewGroup(db, {kChannelA});
  // Creating the group has set this flag; it is cleared so that the check after the delete sees
  // the delete's own mark.
  db.GroupsChanged = false;
  EXPECT_TRUE(db.DeleteWriteGroup(group->ID));
  EXPECT_TRUE(db.GroupsChanged.load());
  EXPECT_TRUE(db.CheckPreviousValuesPending.load());
  EXPECT_FALSE(db.FindWriteGroup(group->ID));
  EXPECT_EQ(db.GetWriteGroupCount(), 0);
  // The registry must take its callback out of the group, because a borrower may still change the
  // group after the database has let go of it.
  EXPECT_FALSE(static_cast<bool>(group->OnGroupChanged));
  // A change of the orphan calls nothing back.
  db.CheckPreviousValuesPending = false;
  group->Lock();
  group->AddChannel(kChannelB);
  group->Unlock();
  EXPECT_FALSE(db.CheckPreviousValuesPending.load());
  Client::TPChannelGroup::Release(group);
}

TEST(WriteGroupRegistry, ACallersChangeReappliesTheDataBase) {
  WriteDataBase db;
  TPHDBWriteChannelGroup* group = NewGroup(db, {});
  // Set after the group was made, so the group cannot have the code 3 from its creation. The flag
  // is cleared next, which ties the later check to the Unlock.
  db.SetSourcePrecision(3);
  db.CheckPreviousValuesPending = false;
  group->Lock();
  group->AddChannel(kChannelA);
  group->Unlock();
  EXPECT_TRUE(db.CheckPreviousValuesPending.load());
  group->Lock();
  EXPECT_EQ(group->SourcePrecisionCode, 3);
  EXPECT_EQ(group->DatabasePath, "/data/plant");
  EXPECT_EQ(group->StorageOptions & 0x20, 0x20);
  // Ends the lock without running the group's callback, unlike Unlock, which would apply the
  // database once more.
  group->UnlockQuiet();
  Client::TPChannelGroup::Release(group);
}

// DoChangeWriteGroup over the database's states, a started or stopped storage and the trigger
// modes. The trigger state is not kept yet, so a group with other modes counts as one without
// trigger state and stores.
struct ChangeCase {
  const char* what;
  HDB::TPDataBaseState state;
  HDB::TPDataBaseState previous;
  bool started;
  int16_t startMode;
  int16_t stopMode;
  bool storingNow;
  // The expected lowest bit of DatabaseStatus: 1 in the rows whose state is dsOpen, otherwise 0.
  int64_t openBit;
  // Drops to 0 in the rows that are open without a fatal error before; in the others the 41 stays.
  uint32_t error;  // DatabaseError afterwards, from 41 before
};

// Storing is expected exactly where the database is open and the storage started. The trigger
// modes make no difference: the open, started rows with modes 0/0, 5/5 and 2/3 expect the same.
const ChangeCase kChangeCases[] = {
    {"closed, stopped", HDB::dsClosed, HDB::dsClosed, false, 0, 0, false, 0, 41},
    {"closed, started", HDB::dsClosed, HDB::dsClosed, true, 0, 0, false, 0, 41},
    {"open, stopped", HDB::dsOpen, HDB::dsClosed, false, 0, 0, false, 1, 0},
    {"open, started, no trigger", HDB::dsOpen, HDB::dsClosed, true, 0, 0, true, 1, 0},
    {"open, started, single step", HDB::dsOpen, HDB::dsClosed, true, 5, 5, true, 1, 0},
    {"open, started, level trigger without state", HDB::dsOpen, HDB::dsClosed, true, 2, 3, true, 1, 0},
    {"open, stopped, single step", HDB::dsOpen, HDB::dsClosed, false, 5, 5, false, 1, 0},
    {"closed after a fatal error", HDB::dsClosed, HDB::dsFatalError, true, 0, 0, false, 0, 41},
    {"open after a fatal error", HDB::dsOpen, HDB::dsFatalError, true, 0, 0, true, 1, 41},
    {"fatal error", HDB::dsFatalError, HDB::dsOpen, true, 5, 5, false, 0, 41},
};

TEST(WriteGroupRegistry, DoChangeWriteGroupMirrorsTheDataBaseWithoutCallback) {
  // Ten rows, each with a writable and a read-only database of its own: 20 runs that share no
  // state.
  for (const bool readOnly : {false, true}) {
    for (const ChangeCase& c : kChangeCases) {
      SCOPED_TRACE(std::string(c.what) + (readOnly ? ", read-only" : ""));
      WriteDataBase db;
      db.ReadOnly = readOnly;
      db.StoreMeanMinMaxValues = true;
      db.SetMultiPart(true);
      db.SetSourcePrecision(19);
      db.SetInfo(4096, At(kStart), At(kStart + kSecond));
      TPHDBWriteChannelGroup* group = NewGroup(db, {kChannelA});
      std::atomic<int> callbacks{0};
      group->Lock();
      group->OnGroupChanged = [&](int64_t) { ++callbacks; };
      group->StorageOptions = 0xFF;
      group->DatabaseError = 41;
      group->DatabaseStatus = 0x100;
      // Starts as the opposite of the expected result, so that a call that leaves the bit alone
      // fails in each row.
      group->StatusFlags = c.storingNow ? 0 : TPHDBWriteChannelGroup::StatusStoringNow;
      group->Flags = c.started ? TPHDBWriteChannelGroup::FlagStorageStarted : 0;
      group->StartTrigger.Mode = c.startMode;
      group->StopTrigger.Mode = c.stopMode;
      // The group must be unlocked before DoChangeWriteGroup is called, and quietly, or the
      // counting callback would run here.
      group->UnlockQuiet();
      db.State = c.state;
      db.PreviousState = c.previous;

      db.DoChangeWriteGroup(group->ID);

      group->Lock();
      // Starting from 0xFF, a writable database clears 0x02 and leaves 0xFD; a read-only one
      // leaves 0xFF.
      EXPECT_EQ(group->StorageOptions, readOnly ? 0xFF : 0xFD);  // 0x01, 0x04, 0x20 set; 0x02 by read-only
      EXPECT_EQ(group->MeanIntervalCode, 5);
      EXPECT_EQ(group->SourcePrecisionCode, 19);
      EXPECT_EQ(group->DatabaseSize, 4096);
      EXPECT_EQ(group->LastTime.count, kStart + kSecond);
      EXPECT_EQ((group->StatusFlags & TPHDBWriteChannelGroup::StatusStoringNow) != 0, c.storingNow);
      // The 0x100 put in before must survive, so the call may touch the lowest bit but not
      // overwrite the whole field.
      EXPECT_EQ(group->DatabaseStatus, 0x100 | c.openBit);
      EXPECT_EQ(group->DatabaseError, c.error);
      EXPECT_EQ(group->Flags & Client::TPChannelGroup::FlagChanged, 0);
      // The lambda refers to the local counter, which is destroyed before db because locals go in
      // reverse order. Taking the callback out keeps a later change of the group from reaching a
      // dead counter.
      group->OnGroupChanged = nullptr;
      group->UnlockQuiet();
      EXPECT_EQ(callbacks.load(), 0);
      Client::TPChannelGroup::Release(group);
    }
  }
}

}  // namespace
