// Kelmarin: restores DV video out of files that no player will open.
#include <windows.h>

#include "app/MainUnit.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int showCommand) {
  using kelmarin::Application;
  Application.Initialize();
  Application.SetTitle("Kelmarin");
  Application.CreateForm(kelmarin::Form1);
  Application.Run(showCommand);
  return 0;
}
