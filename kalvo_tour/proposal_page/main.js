// Entry of the report page's script (built into proposals-v3.js): reads the data block
// "route-data" and starts the page once the document is parsed; a page without valid data
// says so in the status line. The running page is window.kalvoReport.

import { readData } from './data.js';
import { $ } from './dom.js';
import { ReportPage } from './page.js';
import { PAGE_TEXTS as TEXTS } from './texts.js';

function start() {
  const data = readData();
  if (!data) {
    const status = $('save-status');
    if (status) status.textContent = TEXTS.dataMissing;
    return;
  }
  const page = new ReportPage(data);
  page.start();
  window.kalvoReport = page;
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
