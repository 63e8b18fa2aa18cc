object Form1: TForm1
  Left = 213
  Top = 158
  Width = 491
  Height = 197
  Caption = 'Kelmarin 0.0.1.1'
  Color = clBtnFace
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'MS Sans Serif'
  Font.Style = []
  OldCreateOrder = False
  OnCreate = FormCreate
  PixelsPerInch = 96
  TextHeight = 13
  object Label1: TLabel
    Left = 8
    Top = 8
    Width = 301
    Height = 13
    Caption = 'Для восстановления бросайте файлы на окно программы.'
  end
  object Label2: TLabel
    Left = 8
    Top = 24
    Width = 410
    Height = 13
    Caption = 'В выходном каталоге получатся файлы с тем же именем, но с расширением DV'
  end
  object Label3: TLabel
    Left = 8
    Top = 56
    Width = 93
    Height = 13
    Caption = 'Выходной каталог'
  end
  object LabelCurFile: TLabel
    Left = 8
    Top = 112
    Width = 3
    Height = 13
  end
  object LabelFrameNum: TLabel
    Left = 8
    Top = 152
    Width = 3
    Height = 13
  end
  object EditOutputDir: TEdit
    Left = 8
    Top = 80
    Width = 369
    Height = 21
    ReadOnly = True
    TabOrder = 0
    Text = 'C:\'
  end
  object ButtonBrowseOut: TButton
    Left = 384
    Top = 80
    Width = 75
    Height = 25
    Caption = 'Browse'
    TabOrder = 1
    OnClick = ButtonBrowseOutClick
  end
  object ProgressBar1: TProgressBar
    Left = 8
    Top = 128
    Width = 449
    Height = 16
    Min = 0
    Max = 100
    TabOrder = 2
    Visible = False
  end
end
