// Where a track's sidecars go (beside it, or mirrored below --sidecars DIR), and the
// removal of the companion's files: after a whole undo, and by --clean.
#pragma once
#include <string>
#include <vector>

#include "sidecar_table.h"

// The sidecars' path without their suffix: the track itself, or with sidecarsDir the
// track's path mirrored below it (a relative path as it is, with "." and ".." worked
// out; a path that leaves the current directory, or an absolute one, as its absolute
// path), so that the same track named the same way finds the same sidecars.
std::string SidecarBase(const std::string& track, const std::string& sidecarsDir);

// A preview's files are the run's names with ".preview" before the suffix.
inline std::string PreviewBase(const std::string& base) { return base + ".preview"; }

// Makes the directory that holds the sidecars of base (and those above it).
bool MakeSidecarDirectory(const std::string& base);

// True when files can be made in the directory that holds path.
bool CanWriteBeside(const std::string& path);

// The companion's files of a track whose row in the table has removed (&SidecarRow::undo
// after a whole undo, &SidecarRow::clean by --clean beside a track without a journal),
// their preview's ones, and the temporary files of every file of the companion's that a
// killed run left. Removes those that exist; returns the ones removed.
std::vector<std::string> RemoveCompanionFiles(const std::string& base, SidecarColumn removed);

// A preview's files of the track (FILE.preview.log, ...): stale once a run changed
// the track. Removes those that exist; returns the ones removed.
std::vector<std::string> RemovePreviewFiles(const std::string& base);

// The temporary files a killed run left of every file of the companion's for the
// track, its journal's too (FILE.XXXXXXXX.tmp, FILE.log.XXXXXXXX.tmp, ..., and an
// earlier version's FILE.tmp): removed by a run, or --clean, that holds the track's
// lock. Returns the ones removed.
std::vector<std::string> RemoveTemporaryFiles(const std::string& base);

// Removes the directories that held base's sidecars below sidecarsDir, from the
// innermost up, as far as each is empty; never sidecarsDir itself.
void RemoveEmptySidecarDirectories(const std::string& base, const std::string& sidecarsDir);

// Where a survey (/E:0) of the track with sidecars at base writes: beside a journal
// under a preview's names (it changed nothing, and the run's files are the journal's
// view), else under the run's names.
std::string SurveyBase(const std::string& base);

// Where a command's files go for a track with sidecars at base: a preview's own, a
// survey's (mode 0) as SurveyBase says, a run's at base.
std::string FilesBase(bool preview, int mode, const std::string& base);
