#include "app/MainUnit.h"

#include <shellapi.h>
#include <shlobj.h>

#include <vector>

#include "core/recover.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/win32_text.h"

namespace kelmarin {

TForm1* Form1 = nullptr;

namespace {

// The status lines and the bar are repainted at most this often while a file
// is scanned.
constexpr ULONGLONG RepaintIntervalMs = 33;
// Input is let through once the tick clock has moved on by this much. A window
// of work takes far less, while a look at the message queue costs a round trip
// to the window system (about 50 us under Wine): pumping after every window
// would cost more than the scan. With the coarse tick of Windows (about 16 ms)
// input still waits no longer than that.
constexpr ULONGLONG PumpIntervalMs = 1;

const char Processing[] = "Обрабатывается файл ";
const char FrameNumber[] = "Кадр номер ";
const char Done[] = "Готово";
const char CannotOpenInput[] = "Не удалось открыть входной файл";
const char CannotOpenOutput[] = "Не удалось открыть выходной файл";
const char CannotWriteOutput[] = "Не удалось записать выходной файл";
const char CannotReadInput[] = "Не удалось прочитать часть входного файла";
const char BrowseTitle[] = "Сюда будут складываться восстановленные файлы";

class ProgressDisplay {
 public:
  explicit ProgressDisplay(std::int64_t size) : size_(size) {}

  void Report(std::int64_t position, std::int64_t frames) {
    position_ = position;
    frames_ = frames;
    const ULONGLONG now = GetTickCount64();
    if (now - lastPaint_ >= RepaintIntervalMs) {
      Show();
      lastPaint_ = now;
    }
    // The last window always lets input through.
    if (now - lastPump_ >= PumpIntervalMs || position >= size_) {
      Application.ProcessMessages();
      lastPump_ = GetTickCount64();
    }
  }

  // The state of the last report, whenever it was painted.
  // Only what differs from the screen is set: each change costs a repaint,
  // and under Wine a round trip to the display.
  void Show() const {
    const std::string caption = FrameNumber + std::to_string(frames_);
    if (Form1->LabelFrameNum->Text() != caption) Form1->LabelFrameNum->SetCaption(caption);
    // An empty source has nothing left to do: its bar is full.
    const long long position = size_ > 0 ? position_ * 100 / size_ : 100;
    if (Form1->ProgressBar1->Position() != position) Form1->ProgressBar1->SetPosition(position);
  }

 private:
  std::int64_t size_;
  std::int64_t position_ = 0;
  std::int64_t frames_ = 0;
  ULONGLONG lastPaint_ = 0;
  ULONGLONG lastPump_ = 0;
};

// Opens the output anew in place of an old one. The old one stays, and the
// output is not opened, when it is the source itself under another name, when
// its name leads to a file elsewhere (deleting through a link can remove the
// file it points to), or when it cannot be deleted.
File PrepareOutput(const std::string& path, const File& source) {
  if (FileExists(path)) {
    if (File::OpenForIdentity(path).IsSameFile(source) || LeadsElsewhere(path) ||
        !DeleteFilePath(path)) {
      return File();
    }
  }
  // Nothing may stand at the name now, not even a link that leads nowhere.
  return File::CreateNew(path);
}

void Scan(File& source, File& output, const std::string& outputPath) {
  const std::int64_t size = source.Size();
  ProgressDisplay display(size);
  FileScanSource in(source);
  FileScanOutput out(output);
  const ScanResult result =
      CopyFrames(in, out, size, [&](std::int64_t p, std::int64_t n) { display.Report(p, n); });
  display.Show();
  if (result.writeFailed) {
    // Keep the output a run of whole frames.
    output.Truncate(result.frames * FrameSize);
    ShowError(CannotWriteOutput);
  } else if (!File::OpenForIdentity(outputPath).IsSameFile(output)) {
    // The file written is no longer where the user will look for it: its
    // folder was removed or renamed while the frames went in.
    ShowError(CannotWriteOutput);
  }
  if (result.readFailed) ShowError(CannotReadInput);
}

}  // namespace

void RestoreFile(const std::string& path) {
  if (FileExists(path)) {
    Form1->LabelCurFile->SetCaption(Processing + ExtractFileName(path));
    Form1->ProgressBar1->SetVisible(true);
    File source = File::OpenShared(path);
    const std::string outputPath = OutputPathFor(Form1->EditOutputDir->Text(), path);
    if (!source.IsOpen()) {
      ShowError(CannotOpenInput);
    } else if (File output = PrepareOutput(outputPath, source); !output.IsOpen()) {
      ShowError(CannotOpenOutput);
    } else {
      Scan(source, output, outputPath);
    }
  }
  Form1->LabelFrameNum->SetCaption(Done);
  Form1->ProgressBar1->SetVisible(false);
}

TForm1::TForm1() : TForm(L"TForm1") {
  handlers_["FormCreate"] = [this] { FormCreate(); };
  handlers_["ButtonBrowseOutClick"] = [this] { ButtonBrowseOutClick(); };
  Load(L"TFORM1");
}

void TForm1::Loaded() {
  Label1 = Find<TLabel>("Label1");
  Label2 = Find<TLabel>("Label2");
  Label3 = Find<TLabel>("Label3");
  LabelCurFile = Find<TLabel>("LabelCurFile");
  LabelFrameNum = Find<TLabel>("LabelFrameNum");
  EditOutputDir = Find<TEdit>("EditOutputDir");
  ButtonBrowseOut = Find<TButton>("ButtonBrowseOut");
  ProgressBar1 = Find<TProgressBar>("ProgressBar1");
}

void TForm1::FormCreate() { DragAcceptFiles(Handle(), TRUE); }

void TForm1::ButtonBrowseOutClick() {
  wchar_t displayName[MAX_PATH + 1] = {};
  const std::wstring title = Widen(BrowseTitle);
  BROWSEINFOW info{};
  info.hwndOwner = Handle();
  info.pszDisplayName = displayName;
  info.lpszTitle = title.c_str();
  info.ulFlags = BIF_RETURNONLYFSDIRS;
  std::string chosen;
  if (PIDLIST_ABSOLUTE item = SHBrowseForFolderW(&info)) {
    wchar_t path[MAX_PATH + 1] = {};
    if (SHGetPathFromIDListW(item, path)) chosen = Narrow(path);
    CoTaskMemFree(item);
  }
  EditOutputDir->SetText(!chosen.empty() && DirectoryExists(chosen) ? chosen : CurrentDirectory());
}

void TForm1::WMDropFiles(HDROP drop) {
  std::vector<std::string> paths;
  const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    std::wstring path(DragQueryFileW(drop, i, nullptr, 0) + 1, L'\0');
    path.resize(DragQueryFileW(drop, i, path.data(), static_cast<UINT>(path.size())));
    paths.push_back(Narrow(path));
  }
  DragFinish(drop);
  for (const std::string& path : paths) RestoreFile(path);
}

bool TForm1::HandleMessage(UINT message, WPARAM wParam, LPARAM, LRESULT& result) {
  if (message != WM_DROPFILES) return false;
  WMDropFiles(reinterpret_cast<HDROP>(wParam));
  result = 0;
  return true;
}

}  // namespace kelmarin
