// The main window: instructions, the output folder, and the status of the
// file being restored.
#pragma once

#include <cstdint>
#include <string>

#include "forms/forms.h"

namespace kelmarin {

class TForm1 : public TForm {
 public:
  TForm1();

  TLabel* Label1 = nullptr;
  TLabel* Label2 = nullptr;
  TLabel* Label3 = nullptr;
  TLabel* LabelCurFile = nullptr;
  TLabel* LabelFrameNum = nullptr;
  TEdit* EditOutputDir = nullptr;
  TButton* ButtonBrowseOut = nullptr;
  TProgressBar* ProgressBar1 = nullptr;

  void FormCreate();
  void ButtonBrowseOutClick();
  void WMDropFiles(HDROP drop);

 protected:
  void Loaded() override;
  bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
};

extern TForm1* Form1;

// Restores the frames of one dropped file into the output folder shown in
// Form1, with the status lines, the progress bar and error boxes on the way.
void RestoreFile(const std::string& path);

}  // namespace kelmarin
