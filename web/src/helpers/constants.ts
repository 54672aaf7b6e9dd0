/** Every date the page shows is written in this zone, whatever the machine's own. */
export const pageTimeZone = "Europe/Moscow";

/** How long a toast stays, in milliseconds. */
export const toastDuration = 5000;

/** The form in which the native side writes local times. */
export const localDatePattern = "yyyy-MM-dd HH:mm:ss";

/** The maker's site and its mod page (the about page's two links). */
export const makerSite = "https://durnevaro.ru";
export const modPage = `${makerSite}/mod`;
