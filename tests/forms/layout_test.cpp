// The text description that the window is built from.
#include <gtest/gtest.h>

#include "forms/layout.h"

namespace kelmarin {
namespace {

TEST(ParseLayout, ReadsNestedObjectsAndTheirProperties) {
  std::string error;
  const auto form = ParseLayout(
      "object Form1: TForm1\r\n"
      "  Caption = 'Kelmarin'\r\n"
      "  Width = 491\r\n"
      "  Font.Name = 'MS Sans Serif'\n"
      "\n"
      "  object Label1: TLabel\n"
      "    Caption = 'It''s = \xd0\x9a\xd0\xb0\xd0\xb4\xd1\x80'\n"
      "    Visible = False\n"
      "  end\n"
      "  object EditOutputDir: TEdit\n"
      "    ReadOnly = True\n"
      "    Text = 'C:\\'\n"
      "  end\n"
      "end\n",
      error);
  ASSERT_TRUE(form) << error;
  EXPECT_EQ(form->name, "Form1");
  EXPECT_EQ(form->className, "TForm1");
  EXPECT_EQ(form->Text("Caption"), "Kelmarin");
  EXPECT_EQ(form->Int("Width", 0), 491);
  // Height is not in the text, so the fallback comes back.
  EXPECT_EQ(form->Int("Height", 197), 197);
  EXPECT_EQ(form->Text("Font.Name"), "MS Sans Serif");
  EXPECT_EQ(form->Text("OnCreate"), std::nullopt);
  ASSERT_EQ(form->children.size(), 2u);
  const LayoutObject& label = form->children[0];
  EXPECT_EQ(label.name, "Label1");
  EXPECT_EQ(label.className, "TLabel");
  EXPECT_EQ(label.Text("Caption"), "It's = \xd0\x9a\xd0\xb0\xd0\xb4\xd1\x80");
  // The fallback is the opposite of the value in the text, so a property that was not read would
  // show.
  EXPECT_FALSE(label.Bool("Visible", true));
  EXPECT_TRUE(form->children[1].Bool("ReadOnly", false));
  EXPECT_EQ(form->children[1].Text("Text"), "C:\\");
}

TEST(ParseLayout, MalformedDescriptionsSayWhatAndWhere) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"object Form1\nend\n", "line 1: object without a class"},
      {"object Form1: TForm1\nend\nend\n", "line 3: end without object"},
      {"object A: TA\nend\nobject B: TB\nend\n", "line 4: second root object"},
      {"Caption = 'x'\n", "line 1: expected a property"},
      {"object A: TA\n  Width 5\nend\n", "line 2: expected a property"},
      {"object A: TA\n  Caption = 'open\nend\n", "line 2: unterminated string"},
      {"object A: TA\n  object B: TB\n  end\n", "unexpected end of the description"},
      {"", "unexpected end of the description"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseLayout(c.text, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

}  // namespace
}  // namespace kelmarin
