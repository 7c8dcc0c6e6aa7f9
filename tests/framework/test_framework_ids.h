/*
 * Resource identifiers for a test dialog (500) and its controls, numbered 501 to 509.
 */
#pragma once
#define IDD_TEST 500
#define IDC_T_EDIT 501
#define IDC_T_CHECK 502
#define IDC_T_RADIO0 503
#define IDC_T_RADIO1 504
#define IDC_T_RADIO2 505
#define IDC_T_COMBO 506
#define IDC_T_SPINEDIT 507
#define IDC_T_SPIN 508
#define IDC_T_STATIC 509
