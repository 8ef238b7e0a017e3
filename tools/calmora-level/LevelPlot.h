#pragma once

#include "LevelRun.h"

#include <memory>
#include <string>

class QSaveFile;

namespace calmora {

// The picture of --plot: the short-term loudness of input and output of a measured run, drawn into
// options.plotPath beside OUT and put in place only together with it.
class LevelPlotFile final : public LevelCompanionFile {
public:
    LevelPlotFile();
    ~LevelPlotFile() override;
    std::string prepare(const LevelReport& report) override;
    std::string commit() override;

private:
    std::unique_ptr<QSaveFile> m_file; // written, not yet committed
};

} // namespace calmora
