#pragma once
// "Play Media": plays a file from the music or videos folder in the
// background, beside whatever the playlist does, as often as asked.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "mediaoutput/VLCOut.h"

// Gives VLCPlayData's status record a life that starts before its VLCOutput
// base, which fills the record while it is made.
struct PlayMediaStatus {
    MediaOutputStatus m_playStatus;
};

// One background player. The players are kept until they have played their
// last time and are then deleted off libvlc's event thread; the ones still
// playing when the command goes are stopped and deleted with it.
class VLCPlayData : private PlayMediaStatus, public VLCOutput {
public:
    // `filename` is a plain name in the music or videos folder.
    VLCPlayData(const std::string& filename, int loopCount, int volumeAdjust);
    ~VLCPlayData() override;

    // libvlc's event thread: hands the end over to the players' thread.
    void Stopped() override;

    const std::string m_filename;
    // Further plays from the start after this one ends.
    int m_repeatCount;
    int m_volumeAdjust;
};

// The newest player of each file name. Guarded by runningMediaLock.
extern std::map<std::string, VLCPlayData*> runningCommandMedia;
extern std::mutex runningMediaLock;

class PlayMediaCommand : public Command {
public:
    PlayMediaCommand();
    // Stops every player still playing and waits for the players' thread.
    ~PlayMediaCommand() override;
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};
