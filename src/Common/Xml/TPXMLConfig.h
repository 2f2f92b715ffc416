#pragma once
// A settings document: a tree of TPXMLNode under a root, read from and
// written to a file (or a stream, or a string) as XML text of the store's own
// dialect (docs/settings-xml.md). A file is loaded with a fall-back to its
// ".bak", held with an exclusive lock while the document may be saved, and
// saved safely: written to ".tmp", synced, renamed into place, and then the
// old file (hard-linked as ".bak.tmp" meanwhile) becomes the ".bak". A file
// that did not read is never made the ".bak": it is set aside under a name
// of its own, and no set-aside copy is ever replaced.
//
// Any thread may use a settings file. Lock order: the save lock before the
// node lock ("XMLConfig", guarding the tree, the id cache and the file state)
// before the I/O lock (guarding the reader's and writer's state).
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "Common/Memory/TPMemManagerAllocator.h"
#include "Common/Runtime/TPCriticalSection.h"
#include "Common/Streams/TPMemoryStream.h"
#include "Common/Xml/TPXMLNode.h"

namespace Common {

// Limits of the reader: reading is outside input. A document larger than
// maxDocumentBytes, or with elements nested deeper than maxDepth, is refused.
struct SPXMLReadLimits {
  int64_t maxDocumentBytes = int64_t{256} << 20;
  int32_t maxDepth = 1000;
};

// The limits in force; tests set smaller ones while no document is read.
SPXMLReadLimits GetXMLReadLimits();
void SetXMLReadLimits(const SPXMLReadLimits& limits);

// How the last document read ended.
enum class TPXMLReadOutcome {
  Read,        // read completely
  Damaged,     // the content is no document of this dialect (or fails to decipher)
  Refused,     // a reading limit was exceeded
  Unreadable,  // the stream or file could not be opened or read, or reading failed
               // otherwise (an exception, out of memory): the content may be good
};

// The files beside a settings file: its previous version, and a damaged one set aside. A
// damaged file (or ".bak") takes the first free name of ".org", ".org.1", ".org.2", ... up to
// ".org.<kXMLMaxSetAsideNumber>"; when none is free, it stays where it is.
inline constexpr char kXMLBackupSuffix[] = ".bak";
inline constexpr char kXMLSetAsideSuffix[] = ".org";
inline constexpr int kXMLMaxSetAsideNumber = 999;

// What a load of a file put in place of a content that did not read.
enum class TPXMLLoadFallback {
  None,      // the file was read, or there was no file
  Backup,    // its ".bak" was read instead; the file is set aside when the document is saved
  SetAside,  // neither it nor its ".bak" read: both were set aside, the tree starts empty
  Empty,     // the tree stays empty (no ".bak" that could help, or the file could not be read)
};

// How the last load of a file ended: its own read and, when it was tried, its ".bak"'s, each
// with the parser's message or the system's reason.
struct SPXMLLoadReport {
  TPXMLLoadFallback fallback = TPXMLLoadFallback::None;
  TPXMLReadOutcome outcome = TPXMLReadOutcome::Read;
  std::string error;
  bool backupTried = false;
  TPXMLReadOutcome backupOutcome = TPXMLReadOutcome::Read;
  std::string backupError;
  std::string setAside;        // SetAside: the file's new name
  std::string backupSetAside;  // SetAside: its ".bak"'s new name
};

struct SPXMLConfigSettings {
  std::string fileName;         // empty: a document without file
  bool readOnly = false;        // never saved, the file is not held
  int64_t cipherSeed = 0;       // 0: plain text; else the stream encryption's code
  bool prologRequired = false;  // a document must begin with "<?"
  bool callerReports = false;   // the caller tells the user why a file is not used: the
                                // store's lines on a failed read go to the log only
};

class TPXMLConfig {
 public:
  // Loads the file when it exists. A read-only settings file without its file
  // reports an error; a writable one starts empty (the first save creates it).
  explicit TPXMLConfig(SPXMLConfigSettings settings);
  // Deletes the tree and releases the held file.
  ~TPXMLConfig();
  TPXMLConfig(const TPXMLConfig&) = delete;
  TPXMLConfig& operator=(const TPXMLConfig&) = delete;

  // Replaces the tree by the file's content. A file whose content cannot be
  // read is replaced in memory by its ".bak"; it stays held, and the save
  // that replaces it sets it aside (kXMLSetAsideSuffix) instead of making it
  // the ".bak". When both fail to parse, a writable file and its ".bak" are
  // both set aside and the tree starts empty, the file made anew by the first
  // save; the ".bak" goes first, and one that cannot be set aside stays where
  // it is (so does the file after it) and makes the settings file read-only
  // (logged). A file that cannot be opened or read (an I/O error, an
  // exception, out of memory), or that exceeds a reading limit, counts as no
  // damage: it leaves the settings file read-only and not modified, so
  // nothing is ever saved over it; so does a file that another program holds
  // (it is read all the same). Answers whether the document was read (false
  // also for a missing file).
  bool Load(const std::string& fileName, bool readOnly, int64_t cipherSeed);
  // Reads the configured file into the root; answers the error flag (true: failed).
  bool Load();
  // Writes the tree to the file when it was modified or when forced; false on
  // any failure (when the document could not be written, the file and its
  // ".bak" stay as they were) and for a read-only settings file. A file that
  // was written but cannot be held afterwards is saved (logged). A file that
  // was not there at the load is only created, never replaced: when another
  // program made it meanwhile, it stays, and the settings file becomes
  // read-only and held elsewhere (logged).
  bool Save(bool force);

  // The node the path ("A/B/C") names below `start` (null: the root), creating
  // missing elements when asked; null when one is missing; the root for an empty path.
  TPXMLNode* GetNode(TPXMLNode* start, const std::string& path, bool create);

  // Nodes found by the 64-bit id of what they describe. A deleted node drops
  // its entries (RemoveCachedNode, called by the node's deletion under the node lock).
  TPXMLNode* GetCachedNode(int64_t id);
  void SetCachedNode(int64_t id, TPXMLNode* node);
  void RemoveCachedNode(TPXMLNode* node);

  // Writes the subtree of `start` (null: the root) as a document at the
  // stream's position, enciphered with a non-zero seed; lockHeld: the caller
  // holds the node lock.
  bool InternalStoreToStream(TPXMLNode* start, TPStream* stream, bool withProlog, bool lockHeld);
  // Reads a document from the stream's position (count bytes, 0: to the end)
  // into *target (null: the root, and *target is set to it). A failure after
  // the prolog leaves the target empty; an earlier one leaves it as it was.
  bool LoadFromStream(TPXMLNode** target, TPStream* stream, int64_t count);
  // The text read from a memory stream.
  bool LoadFromString(TPXMLNode** target, const std::string& text);
  bool LoadFromString(const std::string& text);
  // How the last document read by this settings file ended.
  TPXMLReadOutcome LastReadOutcome();
  // The parser's message (as logged) of the last document read when it was damaged or
  // refused, or the system's reason when its file could not be opened; empty when it was read
  // or failed for another reason.
  std::string LastReadError();
  // How the last Load of a file ended and what it used instead of a file that did not read.
  SPXMLLoadReport LastLoadReport();

  TPXMLNode* Root() const { return root_.load(); }
  // Whether the last load or save failed.
  bool Error() const { return error_.load(); }
  bool IsReadOnly() const { return readOnly_.load(); }
  // Whether it is read-only because another program held its file locked.
  bool IsHeldElsewhere() const { return heldElsewhere_.load(); }
  bool IsModified() const { return modified_.load(); }

  // Transacted saving needs file-system transactions, which this system lacks:
  // asking for it answers false and saving stays the ordinary kind.
  static bool SetTransactedSaving(bool enable);

 private:
  friend class TPXMLNode;

  using TPXMLNodeCache =
      std::map<int64_t, TPXMLNode*, std::less<>, TPMemManagerAllocator<std::pair<const int64_t, TPXMLNode*>>>;
  using TPXMLNodeCacheIndex =
      std::multimap<TPXMLNode*, TPXMLNodeCache::iterator, std::less<>,
                    TPMemManagerAllocator<std::pair<TPXMLNode* const, TPXMLNodeCache::iterator>>>;

  // What the nodes use of their owner.
  TPCriticalSection& NodeLock() { return nodeLock_; }
  void MarkModified() { modified_.store(true); }
  uint64_t TreeStamp() const { return treeStamp_.load(std::memory_order_relaxed); }
  // A node left the tree (or the children were reordered): walks must search again.
  void TreeChanged();

  // Reading (TPXMLReader.cpp), of the document in ioBuffer_. The caller holds
  // the node lock exclusively and the I/O lock.
  // The bytes from the cursor up to the terminator into token_, the cursor
  // then on the terminator; false when the document ends first.
  bool ReadUntil(char terminator);
  // Logs what is wrong with the document (an Error) and keeps it for LastReadError.
  void ReportReadError(const std::string& text);
  // The flags of the lines on a failed read: LOG_FLAG_SHOWN when the caller reports it.
  uint32_t ReportFlags() const;
  static void LogHeldElsewhere(const std::string& fileName);
  bool SkipPrologue(bool prolog, bool& utf8, bool& singleQuote);
  // Reads the document element into the target (cleared first, and again on failure).
  TPXMLReadOutcome ReadDocument(TPXMLNode* target);

  // Writing (TPXMLWriter.cpp). The caller holds the I/O lock.
  bool WriteBuffered(TPStream* stream, const char* bytes, size_t count);
  bool WriteDocument(TPXMLNode* start, TPStream* stream, bool withProlog);

  // Loading and saving (TPXMLConfig.cpp).
  // Reads the file into the root, holding it (locked) when asked and it can
  // be locked. The caller holds the node lock exclusively.
  TPXMLReadOutcome LoadFile(const std::string& fileName, bool hold);
  // Reads the configured file into the root (Load without arguments); a file
  // that cannot be opened or read, or that is refused, leaves the settings
  // file read-only and not modified.
  TPXMLReadOutcome LoadConfiguredFile();
  // LoadFromStream with its outcome, also kept for LastReadOutcome; any
  // exception is reported and makes the outcome Unreadable.
  TPXMLReadOutcome LoadFromStreamOutcome(TPXMLNode** target, TPStream* stream, int64_t count);
  TPXMLReadOutcome ReadFromStream(TPXMLNode** target, TPStream* stream, int64_t count);
  TPXMLReadOutcome ReadStream(TPStream* stream, int64_t count, std::string& document);
  // A new root "Root" in place of the tree.
  void ReplaceTree();
  void ReleaseHeldFile();
  void MakeReadOnly();
  // Both the file and its ".bak" did not parse: sets both aside and starts empty, or keeps
  // the one that cannot be set aside (and the file) in place and makes the settings file
  // read-only (logged). Answers whether both were set aside.
  bool SetAsideDamagedFiles(SPXMLLoadReport& report);
  bool WriteFileSafely();
  int CreateTemporary(const std::string& fileName, bool existed, std::string& temporary);
  void HoldFile(const std::string& fileName);

  // File state: written under the node lock held exclusively, or under the
  // save lock with the node lock held shared; read under either.
  std::string fileName_;
  int64_t cipherSeed_;
  int heldFile_ = -1;  // the file, locked exclusively, while a writable document is open
  bool ownsFile_ = false;     // the file of the name is this document's (found by its load or
                              // written by its save): only such a file is replaced
  bool damagedFile_ = false;  // the held file did not read: a save sets it aside

  const bool prologRequired_;
  const bool callerReports_;
  std::atomic<bool> error_{false};
  std::atomic<bool> readOnly_;
  std::atomic<bool> heldElsewhere_{false};
  std::atomic<bool> modified_{false};
  std::atomic<uint64_t> treeStamp_;
  std::atomic<TPXMLNode*> root_{nullptr};  // replaced under the node lock held exclusively

  TPCriticalSection nodeLock_;
  TPCriticalSection ioLock_;
  TPCriticalSection saveLock_;

  // The reader's and writer's state, guarded by ioLock_.
  std::string ioBuffer_;         // reading: the whole document; writing: the bytes waiting
  size_t cursor_ = 0;            // reading: the next byte to examine
  std::string_view token_;       // reading: the bytes collected by the last ReadUntil
  int32_t depth_ = 0;            // nesting depth of the element being written or read
  TPXMLReadOutcome readOutcome_ = TPXMLReadOutcome::Read;
  std::string readError_;        // reading: the parser's message of the last failed read
  SPXMLLoadReport loadReport_;   // the last Load of a file

  TPXMLNodeCache cache_;             // guarded by nodeLock_
  TPXMLNodeCacheIndex cacheIndex_;   // every cache entry under its node; guarded by nodeLock_
};

}  // namespace Common
