// The sorting result window: one drive's sorting result read from its
// result blocks (rdt::ParseSortingResult) and shown on five tabs: the error
// records, the bad-block lists, a grid of 32 die panels (one LUN at a time,
// with a light refresh by bad-block count and a per-die detail memo), the
// error-bit figures and the run settings. Closing stores the light settings,
// saves the older result family's log with [RDT] SaveResultLog 3 and frees
// the die panels; each showing reads the drive again and rebuilds them.
#pragma once

#include "lineforge/main_window/main_form.h"
#include "qdui/job_list.h"
#include "sorting/ecc_figures.h"
#include "sorting/sort_result.h"
#include "sorting/sort_rules.h"

#include <QDialog>

#include <array>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTableWidget;
class QTreeWidget;

namespace qd::ui {
class LabeledEdit;
}

namespace qd::lineforge {

// The text of a die's "Pass_"/"Fail_" log as memo lines (CR LF, LF or CR
// ends a line; one line end at the end dropped).
QString MemoText(const QByteArray& bytes);

// The coloured shape of a die panel and of the light legend: a rectangle or a
// circle painted with its brush colour (BGR).
class DieShape final : public QWidget {
  public:
    enum class Kind { Rectangle, Circle };
    explicit DieShape(QWidget* parent = nullptr, Kind kind = Kind::Rectangle);
    void SetBrushBgr(uint32_t bgr);
    uint32_t BrushBgr() const { return brush_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Kind kind_;
    uint32_t brush_ = 0xC0C0C0;
};

class TSortMainForm final : public QDialog, public SortResultWindow {
  public:
    static constexpr int kChannels = 8, kBanks = 4;
    static constexpr int kPanelWidth = 124, kPanelHeight = 145;

    TSortMainForm();
    ~TSortMainForm() override;

    // The openers: port and serial-number text, then exec().
    void ShowModal(uint8_t port, const std::string& sn) override;
    // The same without the modal loop (the caller closes it).
    void Open(uint8_t port, const std::string& sn);

    void Lun0_RBClick();
    void RefineLight_BtnClick();
    void ShowSortingDetail(int channel, int bank);
    void ExitDetailMemo_BtnClick();
    void SaveLog_BtnClick();
    void Get_ECCInfo_BtnClick();
    void ECC_CH_SelectChange();
    void Greater_BtnClick();
    void Less_BtnClick();
    void Equal_BtnClick();

    void SetResult2UI(uint8_t mode, uint8_t channel, uint8_t bank, uint8_t lun, uint8_t row);
    void SetLight2UI();
    void SetRDTSetting2UI();
    void SetECCInfo2UI(uint8_t channel, uint8_t bank, uint8_t lun);

    const rdt::SortParseResult& Result() const { return result_; }
    uint8_t LunShown() const { return lunShown_; }
    const std::string& MemoLogPath() const { return memoLogPath_; }
    // The window's drive reads (the pages at each showing, Save Log): close
    // stops and joins them.
    ui::JobList& Jobs() { return jobs_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void done(int result) override;

  private:
    void BuildRdtBadTab(QWidget* page);
    void BuildBadBlockTab(QWidget* page);
    void BuildDetailTab(QWidget* page);
    void BuildEccTab(QWidget* page);
    void BuildCommonTab(QWidget* page);

    void FormShow();
    void FormClose();
    void ClearControls();
    void CreateDiePanels();
    void FreeDiePanels();
    // false: the read was stopped (a close); nothing is shown.
    bool ParseSortingResult();
    // A drive read of the window as a port job, waited for in the event loop.
    ui::JobResult RunPageJob(const char* description, const std::function<bool(std::stop_token)>& work);
    void RemoveStoppedRunFolder(const std::string& runFolder);
    void CloseIfAsked();
    void FillResultTabs();
    void SetTotalColour(uint32_t bgr, const QString& text);
    void Init_ECCGrid();
    void InitEccCombos();
    void ShowECCData(const std::vector<uint8_t>& values);
    void ShowECCTotalData(const std::array<uint16_t, rdt::ECC_VALUES>& counts);
    void RunEccFilter(rdt::EccFilter filter);
    // The first LUN button selected; 0 when none is.
    uint8_t SelectedLun() const;

    // Tabs.
    QTabWidget* SortPageControl = nullptr;
    // "RDT Bad".
    QTreeWidget* RDTBad_ListView = nullptr;
    QPushButton* SaveLog_Btn = nullptr;
    QLabel* TotalResult_Panel = nullptr;
    ui::LabeledEdit* RDTBad_SN_LE = nullptr;
    ui::LabeledEdit* RDTBad_Result_LE = nullptr;
    ui::LabeledEdit* RDTBad_Runtime_LE = nullptr;
    ui::LabeledEdit* RDTBad_Temp_LE = nullptr;
    ui::LabeledEdit* Total_Fail_View = nullptr;
    ui::LabeledEdit* ECC_Fail_Thd_View = nullptr;
    ui::LabeledEdit* ECC_Fail_View = nullptr;
    ui::LabeledEdit* Pg_Fail_View = nullptr;
    ui::LabeledEdit* Erase_Fail_View = nullptr;
    ui::LabeledEdit* Empty_Page_Fail_View = nullptr;
    QPlainTextEdit* RDTBad_Log_Memo = nullptr;
    // "Bad Block Info".
    QTreeWidget* FactoryBad_ListView = nullptr;
    QTreeWidget* AllBad_ListView = nullptr;
    // "Detail Result".
    QGroupBox* GroupBox2 = nullptr;
    QFrame* Result_Panel = nullptr;
    ui::LabeledEdit* YellowUnder_LabE = nullptr;
    ui::LabeledEdit* GreenUnder_LabE = nullptr;
    QCheckBox* Enable_RefineLightCB = nullptr;
    QPushButton* RefineLight_Btn = nullptr;
    QPushButton* ExitDetailMemo_Btn = nullptr;
    QRadioButton* All_Lun_RB = nullptr;
    std::array<QRadioButton*, 4> Lun_RB{};
    ui::LabeledEdit* SSD_Bad_LabE = nullptr;
    ui::LabeledEdit* SSD_Factory_LabE = nullptr;
    QPlainTextEdit* DetailMemo = nullptr;
    // "ECC Info".
    QComboBox* ECC_CH_Select = nullptr;
    QComboBox* ECC_BK_Select = nullptr;
    QComboBox* ECC_Lun_Select = nullptr;
    QPushButton* Get_ECCInfo_Btn = nullptr;
    QPushButton* ECC_Reflash_btn = nullptr;
    QTableWidget* ECC_Grid = nullptr;
    QTableWidget* TotalECC_Grid = nullptr;
    ui::LabeledEdit* MaxErrorBit_LabE = nullptr;
    ui::LabeledEdit* MaxErrorBitCount_LabE = nullptr;
    ui::LabeledEdit* ErrorBitTh_LabE = nullptr;
    ui::LabeledEdit* GreaterErrorBit_LabE = nullptr;
    ui::LabeledEdit* LessErrorBit_LabE = nullptr;
    ui::LabeledEdit* EqualErrorBit_LabE = nullptr;
    QPushButton* Greater_Btn = nullptr;
    QPushButton* Less_Btn = nullptr;
    QPushButton* Equal_Btn = nullptr;
    QPlainTextEdit* ECC_Memo = nullptr;
    // "Common Info".
    QTreeWidget* RDTSetting_ListView = nullptr;
    QTreeWidget* Tprogram_ListView = nullptr;

    // The run-time die panels, [channel x 4 + bank].
    struct DiePanel {
        QFrame* panel = nullptr;
        DieShape* shape = nullptr;
        QLabel *ch = nullptr, *ce = nullptr, *lun = nullptr, *tb = nullptr, *ef = nullptr, *pf = nullptr,
               *eccf = nullptr, *fb = nullptr, *retry = nullptr;
        std::array<QLabel*, 8> p{};
        QPushButton* info = nullptr;
    };
    std::array<DiePanel, kChannels * kBanks> dies_{};

    uint8_t port_ = 0;
    std::string sn_;
    rdt::SortResultBlocks blocks_{};
    rdt::SortGeometry geometry_{};
    rdt::SortParseResult result_{};
    std::string memoLogPath_;
    uint8_t lunShown_ = 0;
    uint32_t totalColour_ = 0xC0C0C0;
    uint8_t eccDieIndex_ = 0;
    rdt::TimeBounds bounds_{};
    bool open_ = false;
    // A close asked for while a handler waited for its job: the job was
    // stopped, the window closes once the handler is back.
    bool closeAfterJob_ = false;
    ui::JobList jobs_{this};
};

} // namespace qd::lineforge
