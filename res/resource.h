// Resource ids of DranvelOne.rc, shared by the code and the resource script.
#pragma once

// Dialog templates
#define IDD_ABOUTBOX 100
#define IDD_DRANVELONE_DIALOG 102
#define IDD_SERVER 129
#define IDD_CLIENT 130
#define IDD_LOGO 131
#define IDD_PROPATY 132
#define IDD_APPMODE 133

// Strings
#define IDS_ABOUTBOX 101
#define IDP_SOCKETS_INIT_FAILED 103
#define IDS_APPMODE 104

// Icon
#define IDR_MAINFRAME 128

// Sounds (custom type "WAVE")
#define IDR_WAVE_GATECLOSE 139
#define IDR_WAVE_CONNECTABLE 140
#define IDR_WAVE_GATEOPEN 141
#define IDR_WAVE_NOTCONNECTABLE 142

// Controls of the panels (templates 129 and 130)
#define IDC_INDICATOR_C 1002
#define IDC_INDICATOR_P 1003
#define IDC_USERNAME 1009
#define IDC_STATUS 1010
#define IDC_BCONNECT 1021
#define IDC_BSELECT 1022

// Controls of the logo bar (template 131)
#define IDC_LED 1007
#define IDC_BPROPATY 1008
#define IDC_PORTTEXT 1011

// Controls of the mode dialog (template 133)
#define IDC_RSERVER 1013
#define IDC_RCLIENT 1015

// Controls of the settings dialog (template 132)
#define IDC_CSOUND 1015
#define IDC_CENABLEUSER 1016
#define IDC_CAUTOCONNECT 1017
#define IDC_AUTOCONNECTUSER 1019
#define IDC_PORTGROUP 1023
#define IDC_PORT 1024
#define IDC_PORTSPIN 1025

// Controls of the about box (template 100)
#define IDC_VERSION 1026

// The maker's link, in the logo bar and the about box
#define IDC_HOMEPAGE 1032
