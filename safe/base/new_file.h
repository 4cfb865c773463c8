// The one way the companion makes a file beside a track (its journal, log, labels,
// review page, removed-clicks track, a new FLAC file, an -o copy). The folder that is
// to hold it is opened once; the file is made there, relative to that descriptor,
// under a fresh name no one can guess, never through a link, never at a FIFO or
// device another user put there; it takes its name by a rename only while its
// temporary name still holds the file made; the folder is synced after.
#pragma once
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

struct NewFile {
    int dir = -1;           // the folder that holds it
    int fd = -1;            // the file made, open for reading and writing
    std::string path;       // the path it is to have
    std::string name;       // its name in the folder
    std::string temporary;  // its name until it is placed: NAME.XXXXXXXX.tmp
    dev_t device = 0;
    ino_t inode = 0;
    bool placed = false;
    int error = 0;  // errno of the step that failed
    // When set, the name must hold this file (a track's device and inode) for the new
    // file to take its place; anything else there is left where it is.
    const struct stat* replaces = nullptr;
    NewFile() = default;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();  // drops the file unless it was placed
};

// Makes the file that is to become path, with mode as open(2) takes it (the umask
// applies, and the limit of the track this thread works on: TrackReaders). False,
// with file.error, when the folder cannot be opened or the file made.
bool MakeNewFile(const std::string& path, mode_t mode, NewFile& file);
// Gives the file the owner, group and mode of like (a file that takes a track's
// place), on its descriptor: the owner first, as a change of owner may clear the
// set-id bits that the mode then restores.
bool TakeOwnerAndMode(NewFile& file, const struct stat& like);
// Puts the file at its name: its bytes synced first (sync), its temporary name
// checked to hold it still, renamed (over a file there, or with replace false only
// where there is none), the folder synced. False, with file.error: EEXIST when
// replace is false and the name is taken, ESTALE when another program swapped the
// temporary name or (file.replaces set) the name no longer holds that file, EBUSY
// when that file changed since file.replaces was taken (written, or its mode or owner), else the
// failing call's. file.placed tells whether the rename was made (the folder's sync
// may still have failed).
bool PlaceNewFile(NewFile& file, bool sync, bool replace = true);
// The file's temporary path, for messages (beside the path it is to have).
std::string TemporaryPath(const NewFile& file);
// Removes the temporary name while it still holds the file, and closes the file.
void DropNewFile(NewFile& file);

// Copies a regular file to path (which must not exist) so that a crash at any moment
// leaves either no file at path or the whole copy: the bytes go to a new file beside
// it (NAME.XXXXXXXX.tmp, not named *.wav, so that what a crash leaves
// never looks like a track or its output), synced, then renamed to path without
// replacing a file, and the directory synced. The copy is readable by no more users
// than the file copied.
bool CopyFileDurably(const std::string& from, const std::string& to);

// Writes text to path as a new file put in place (synced); false, with errno set.
bool ReplaceFile(const std::string& path, const std::string& text);

// What a file made from a track may be read by: the permission bits of mode, less
// those of the group and of others when the track does not let them read it.
mode_t ModeForReadersOf(mode_t mode, mode_t track);
// While one lives, the files this thread makes take no more readers than the track
// of mode track has (a page holds the track's audio, a journal its samples).
class TrackReaders {
public:
    explicit TrackReaders(mode_t track);
    ~TrackReaders();
    TrackReaders(const TrackReaders&) = delete;
    TrackReaders& operator=(const TrackReaders&) = delete;

private:
    mode_t before_;
};

// Sidecars under --sidecars DIR: the folders between DIR and a file are opened one
// by one without following a link, so that nothing is made outside DIR. Set once,
// from the command line, before any track.
void SetSidecarsRoot(const std::string& dir);
// Opens the folder that holds path (under the sidecars' root, one step at a time
// without links); with make, the folders missing below the root are made. -1 with
// errno set when it cannot be opened.
int OpenFolderOf(const std::string& path, bool make = false);

// True when name is a temporary name this module gives to a file that is to be
// called final: final.XXXXXXXX.tmp.
bool IsTemporaryNameOf(const std::string& name, const std::string& final);
// Removes from the folder of each of paths the temporary files left for it (by a
// run that was killed); returns the paths removed.
std::vector<std::string> RemoveTemporariesOf(const std::vector<std::string>& paths);
