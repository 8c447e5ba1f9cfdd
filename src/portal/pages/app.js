"use strict";
// Every text the page shows, in Turkish and English. Server texts come in English
// and are shown as they are.
const T={
tr:{loading:"Yükleniyor…",connect:"Bağlan",disconnect:"Bağlantıyı kes",logout:"Çıkış",dismiss:"Kapat",
tStatus:"Durum",tServers:"Sunucular",tSettings:"Ayarlar",tConfig:"Yapılandırma",tLog:"Günlük",tAbout:"Hakkında",
sOn:"Bağlı",sHalf:"Çekirdek çalışıyor, trafik yönlendirilmiyor",sOff:"Bağlı değil",sGone:"Cihaza ulaşılamıyor",
down:"İndirme",up:"Yükleme",chartSpan:"son 5 dakika",peak:"en yüksek",conn:"Bağlantı",dev:"Cihaz",
target:"Hedef",mode:"Mod",uptime:"Süre",strategy:"Strateji",members:"Canlı üyeler",totDown:"Toplam indirilen",totUp:"Toplam yüklenen",
lan:"LAN aygıtı",wan:"WAN aygıtı",gw:"WAN ağ geçidi",fw:"Güvenlik duvarı",core:"Çekirdek sürümü",tun:"Tünel",boot:"Açılışta bağlan",
yes:"evet",no:"hayır",running:"çalışıyor",stopped:"çalışmıyor",notUsed:"bu modda yok",none:"—",d:"g",h:"sa",m:"dk",s:"sn",
groups:"Gruplar",profiles:"Sunucular",noGroups:"Henüz grup yok.",noProfiles:"Henüz sunucu yok. Aşağıdan paylaşım bağlantısı ekleyin.",
inUse:"kullanımda",insecure:"doğrulanmıyor",autoPin:"otomatik sabitleme",pinned:"sabitlendi",
reconnect:"Yeniden bağlan",ping:"Ping",pin:"Sertifikayı sabitle",edit:"Düzenle",del:"Sil",close:"Kapat",save:"Kaydet",
noAnswer:"yanıt yok",fpDefault:"çekirdeğin varsayılanı",fpOwn:"çekirdeğin kendi TLS kitaplığı",members_n:"üye",
delAsk:"„{0}” silinsin mi?",delInUse:"„{0}” ŞU ANDA KULLANIMDA. Silerseniz bağlantı bir sonraki bağlanmada onsuz kurulur. Yine de silinsin mi?",
pinAsk:"Sunucu farklı bir sertifika gösteriyor.\n\nVeren: {0}\nKonu: {1}\nGeçerlilik: {2} – {3}\nYeni sabitleme: {4}\n{5}\n\nBu sertifikaya güvenilsin mi?",
pinned_ok:"Sertifika sabitlendi.",clearPin:"Sabitlemeyi kaldır",pinAutoL:"Otomatik sabitleme (pin_auto)",
importH:"Paylaşım bağlantısı ekle",importPh:"Her satıra bir bağlantı: vless://, vmess://, trojan://, ss://",importGo:"İçe aktar",imported:"{0} sunucu eklendi, {1} satır atlandı.",
subsH:"Abonelikler",subURL:"Abonelik adresi (https://…)",subName:"Ad (isteğe bağlı)",subAdd:"Abonelik ekle",noSubs:"Abonelik yok.",refreshSub:"Yenile",subDone:"{0} sunucu alındı.",
subAsk:"„{0}” aboneliği ve ondan gelen sunucular silinsin mi?",updated:"güncellendi",
every:"{0} saatte bir",lastFail:"son deneme {0} başarısız",refreshH:"Yenileme aralığı (saat, 0: yalnızca elle)",userAgent:"Kullanıcı aracısı (boş: varsayılan)",
headersL:"Ek istek başlıkları, satır başına bir “Ad: değer”",pendingL:"Uygulanmadı",pendingV:"Bir abonelik yenilemesi kullanılan sunucuyu değiştirdi; uygulamak için yeniden bağlanın.",
setH:"Bağlantı ayarları",mRedirect:"Yalnızca TCP proxy üzerinden gider; en hafif seçenek.",mMixed:"TCP yönlendirilir, UDP tünel aygıtından geçer.",mTun:"Tüm trafik tünel aygıtından geçer.",
dnsMode:"DNS",dnsRedirect:"DNS sorgularını proxy üzerinden çöz",dnsOff:"DNS'e dokunma",resolver:"DNS sunucusu",system:"Cihazın kendi DNS sunucuları",custom:"Başka (elle yazın)…",
plain:"düz",dot:"TLS üzerinden",doh:"HTTPS üzerinden",
autoConnect:"Açılışta bağlan",blockQuic:"QUIC'i engelle (tarayıcılar TCP'ye geçer)",proxyRouter:"Yönlendiricinin kendi trafiğini de proxy'den geçir",allowLan:"Yerel ağdan SOCKS/HTTP proxy erişimine izin ver",
unchanged:"Değişiklik yok.",savedRe:"Kaydedildi ve yeniden bağlanıldı.",saved:"Kaydedildi.",reconnectNeeded:"Kaydedildi. Değişiklik bir sonraki bağlanmada geçerli olur.",
devH:"Cihazlar",devHelp:"Cihazı MAC ya da IPv4 adresiyle seçin. Doğrudan: proxy'ye hiç girmez; proxy: her zaman girer; varsayılan: diğer cihazlar gibi.",devDefault:"Diğer cihazlar",
devDefProxy:"Proxy üzerinden",devDefDirect:"Doğrudan",
devAddr:"MAC ya da IPv4 adresi",devName:"Ad (isteğe bağlı)",devAdd:"Cihaz ekle",noDevices:"Kendi kuralı olan cihaz yok.",
pol_direct:"doğrudan",pol_proxy:"proxy",pol_default:"varsayılan",
pwH:"Parolayı değiştir",pwCur:"Mevcut parola",pwNew:"Yeni parola (en az 8 karakter)",pwAgain:"Yeni parola tekrar",pwGo:"Parolayı değiştir",pwMismatch:"Yeni parolalar aynı değil.",pwDone:"Parola değiştirildi. Diğer tarayıcıların oturumu kapatıldı.",
cfgH:"Yapılandırma belgesi",cfgHelp:"Tüm yapılandırma JSON olarak. Önce Denetle, sonra Kaydet.",check:"Denetle",reload:"Yeniden yükle",cfgOk:"Belge geçerli.",cfgSaved:"Belge kaydedildi.",cfgAsk:"Tüm yapılandırma bu belgeyle değiştirilsin mi?",
level:"Düzey",refresh:"Yenile",noLog:"Günlükte bu düzeyde satır yok.",
version:"Sürüm",coreVersion:"Çekirdek sürümü",updState:"Güncelleme",latest:"Son sürüm",checkedAt:"Son denetim",updCheck:"Güncellemeleri denetle",updInstall:"Güncellemeyi kur",
updAvail:"{0} sürümü kurulabilir.",updAvailNo:"{0} sürümü var, ancak bu cihaza kendiliğinden kurulamıyor.",updNone:"Güncel.",updUnknown:"Henüz denetlenmedi.",
updAsk:"Güncelleme kurulsun mu? Hizmet kısa bir süre yeniden başlayacak.",updStarted:"Kurulum başladı; durum 12 saniye içinde yeniden okunacak.",
net:"Cihaza ulaşılamadı.",working:"İşleniyor…",
latAll:"Tümünü ölç",latRunning:"Ölçülüyor…",sortBy:"Sırala",sortOrder:"liste sırası",sortDelay:"gerçek gecikme",sortTCP:"TCP süresi",
figTCP:"TCP",figDelay:"gecikme",failed:"başarısız",latSummary:"{0}/{1} sunucu veri taşıdı · {2} · {3}",latProgress:"{0}/{1} sunucu ölçüldü…",latNoCore:"Gerçek gecikme ölçülemedi: {0}"},
en:{loading:"Loading…",connect:"Connect",disconnect:"Disconnect",logout:"Sign out",dismiss:"Dismiss",
tStatus:"Status",tServers:"Servers",tSettings:"Settings",tConfig:"Configuration",tLog:"Log",tAbout:"About",
sOn:"Connected",sHalf:"Core running, traffic not captured",sOff:"Not connected",sGone:"Device unreachable",
down:"Download",up:"Upload",chartSpan:"last 5 minutes",peak:"peak",conn:"Connection",dev:"Device",
target:"Target",mode:"Mode",uptime:"Uptime",strategy:"Strategy",members:"Live members",totDown:"Downloaded",totUp:"Uploaded",
lan:"LAN device",wan:"WAN device",gw:"WAN gateway",fw:"Firewall",core:"Core version",tun:"Tunnel",boot:"Connect at boot",
yes:"yes",no:"no",running:"running",stopped:"not running",notUsed:"not in this mode",none:"—",d:"d",h:"h",m:"m",s:"s",
groups:"Groups",profiles:"Servers",noGroups:"No groups yet.",noProfiles:"No servers yet. Add a share link below.",
inUse:"in use",insecure:"not verified",autoPin:"auto pin",pinned:"pinned",
reconnect:"Reconnect",ping:"Ping",pin:"Pin certificate",edit:"Edit",del:"Delete",close:"Close",save:"Save",
noAnswer:"no answer",fpDefault:"the core's default",fpOwn:"the core's own TLS library",members_n:"members",
delAsk:"Delete “{0}”?",delInUse:"“{0}” IS IN USE RIGHT NOW. The next connect will be made without it. Delete it anyway?",
pinAsk:"The server presents a different certificate.\n\nIssuer: {0}\nSubject: {1}\nValid: {2} – {3}\nNew pin: {4}\n{5}\n\nTrust this certificate?",
pinned_ok:"Certificate pinned.",clearPin:"Remove pin",pinAutoL:"Pin automatically (pin_auto)",
importH:"Add share links",importPh:"One link per line: vless://, vmess://, trojan://, ss://",importGo:"Import",imported:"{0} servers added, {1} lines skipped.",
subsH:"Subscriptions",subURL:"Subscription address (https://…)",subName:"Name (optional)",subAdd:"Add subscription",noSubs:"No subscriptions.",refreshSub:"Refresh",subDone:"{0} servers fetched.",
subAsk:"Delete subscription “{0}” and the servers it brought?",updated:"updated",
every:"every {0} h",lastFail:"last try {0} failed",refreshH:"Refresh every (hours, 0: by hand only)",userAgent:"User agent (empty: the default)",
headersL:"Extra request headers, one “Name: value” per line",pendingL:"Not applied",pendingV:"A subscription refresh changed the server in use; reconnect to apply it.",
setH:"Connection settings",mRedirect:"Only TCP goes through the proxy; the lightest choice.",mMixed:"TCP is redirected, UDP goes through the tunnel device.",mTun:"All traffic goes through the tunnel device.",
dnsMode:"DNS",dnsRedirect:"Resolve DNS through the proxy",dnsOff:"Leave DNS alone",resolver:"DNS server",system:"The device's own resolvers",custom:"Other (type it)…",
plain:"plain",dot:"over TLS",doh:"over HTTPS",
autoConnect:"Connect at boot",blockQuic:"Block QUIC (browsers fall back to TCP)",proxyRouter:"Send the router's own traffic through the proxy too",allowLan:"Allow SOCKS/HTTP proxy access from the LAN",
unchanged:"Nothing changed.",savedRe:"Saved and reconnected.",saved:"Saved.",reconnectNeeded:"Saved. The change applies at the next connect.",
devH:"Devices",devHelp:"Pick a device by its MAC or IPv4 address. Direct: never enters the proxy; proxy: always does; default: like other devices.",devDefault:"Other devices",
devDefProxy:"Through the proxy",devDefDirect:"Direct",
devAddr:"MAC or IPv4 address",devName:"Name (optional)",devAdd:"Add device",noDevices:"No device has a policy of its own.",
pol_direct:"direct",pol_proxy:"proxy",pol_default:"default",
pwH:"Change password",pwCur:"Current password",pwNew:"New password (at least 8 characters)",pwAgain:"Repeat the new password",pwGo:"Change password",pwMismatch:"The new passwords do not match.",pwDone:"Password changed. Other browsers were signed out.",
cfgH:"Configuration document",cfgHelp:"The whole configuration as JSON. Check first, then save.",check:"Check",reload:"Reload",cfgOk:"The document is valid.",cfgSaved:"The document was saved.",cfgAsk:"Replace the whole configuration with this document?",
level:"Level",refresh:"Refresh",noLog:"No lines at this level.",
version:"Version",coreVersion:"Core version",updState:"Update",latest:"Latest",checkedAt:"Last check",updCheck:"Check for updates",updInstall:"Install update",
updAvail:"Version {0} can be installed.",updAvailNo:"Version {0} is out, but it cannot be installed on this device automatically.",updNone:"Up to date.",updUnknown:"Not checked yet.",
updAsk:"Install the update? The service restarts briefly.",updStarted:"Installing; the status is read again in 12 seconds.",
net:"The device could not be reached.",working:"Working…",
latAll:"Measure all",latRunning:"Measuring…",sortBy:"Sort",sortOrder:"list order",sortDelay:"real delay",sortTCP:"TCP time",
figTCP:"TCP",figDelay:"delay",failed:"failed",latSummary:"{0} of {1} servers carried data · {2} · {3}",latProgress:"{0} of {1} servers measured…",latNoCore:"The real delay could not be measured: {0}"}
};
let lang=localStorage.getItem("dorv.lang")==="en"?"en":"tr";
const $=id=>document.getElementById(id);
function t(k,...a){let s=T[lang][k]??T.en[k]??k;a.forEach((v,i)=>{s=s.replace("{"+i+"}",v)});return s}

// Builds an element; strings become text nodes, never markup.
function h(tag,attrs,...kids){
const e=document.createElement(tag);
for(const [k,v] of Object.entries(attrs||{})){
if(v==null||v===false)continue;
if(k==="on")for(const [ev,f] of Object.entries(v))e.addEventListener(ev,f);
else if(k==="cls")e.className=v;
else e.setAttribute(k,v===true?"":v);
}
for(const c of kids.flat(Infinity))if(c!=null&&c!==false)e.append(c instanceof Node?c:String(c));
return e;
}
function fill(el,...kids){el.replaceChildren(...kids.flat(Infinity).filter(c=>c!=null&&c!==false))}
function msg(el,text,kind){el.textContent=text||"";el.className="msg"+(kind?" "+kind:"");el.hidden=!text}
let toastTimer=0;
function toast(text,bad){const e=$("toast");e.textContent=text;e.className="toast"+(bad?" bad":"");e.hidden=false;clearTimeout(toastTimer);toastTimer=setTimeout(()=>{e.hidden=true},bad?6000:3000)}

// The one way this page talks to the device. JSON bodies as JSON, forms URL-encoded;
// a 401 means the session ended, so the page reloads (and shows the login page).
async function call(method,path,body,form){
const o={method,headers:{},cache:"no-store"};
if(form){o.headers["Content-Type"]="application/x-www-form-urlencoded";o.body=new URLSearchParams(body)}
else if(body!==undefined){o.headers["Content-Type"]="application/json";o.body=typeof body==="string"?body:JSON.stringify(body)}
let r;
try{r=await fetch(path,o)}catch(_){reach(false);const e=new Error(t("net"));e.status=0;throw e}
reach(true);
const text=await r.text();
let j=null;try{j=JSON.parse(text)}catch(_){}
// A 401 of the guard: the session is gone. (A wrong current password is a 401 too.)
if(r.status===401&&(!j||j.error==="not signed in")){location.reload();const e=new Error("HTTP 401");e.status=401;throw e}
if(!r.ok){const e=new Error(j&&j.error||text.trim()||"HTTP "+r.status);e.status=r.status;e.body=j;throw e}
return j;
}
// Runs an action from a button: disabled while it runs, failures in a toast.
async function act(btn,f){
if(btn)btn.disabled=true;
try{await f()}catch(e){if(e.status!==401)toast(e.message,true)}
finally{if(btn)btn.disabled=false}
}

// ---- formatting
function bytes(n){n=Number(n)||0;const u=["B","KB","MB","GB","TB"];let i=0;while(n>=1024&&i<u.length-1){n/=1024;i++}return (i&&n<100?n.toFixed(n<10?2:1):Math.round(n))+" "+u[i]}
const rate=n=>bytes(n)+"/s";
function dur(s){s=Math.max(0,Math.floor(Number(s)||0));const d=Math.floor(s/86400),hh=Math.floor(s%86400/3600),mm=Math.floor(s%3600/60);
if(d)return d+" "+t("d")+" "+hh+" "+t("h");if(hh)return hh+" "+t("h")+" "+mm+" "+t("m");if(mm)return mm+" "+t("m");return s+" "+t("s")}
function when(v){if(!v)return t("none");const d=new Date(typeof v==="number"?v*1000:v);return isNaN(d)?String(v):d.toLocaleString(lang==="tr"?"tr-TR":"en-GB")}
const yn=b=>t(b?"yes":"no");
function dl(el,rows){fill(el,rows.filter(r=>r).map(([k,v])=>[h("dt",{},t(k)),h("dd",{},v==null||v===""?t("none"):v)]))}

// ---- language
function paint(){
document.documentElement.lang=lang;
document.querySelectorAll("[data-t]").forEach(e=>{e.textContent=t(e.dataset.t)});
document.querySelectorAll("[data-t-ph]").forEach(e=>{e.placeholder=t(e.dataset.tPh)});
document.querySelectorAll("[data-t-title]").forEach(e=>{e.title=t(e.dataset.tTitle)});
document.querySelectorAll("[data-lang]").forEach(b=>b.setAttribute("aria-pressed",String(b.dataset.lang===lang)));
}
document.querySelectorAll("[data-lang]").forEach(b=>b.addEventListener("click",()=>{lang=b.dataset.lang;localStorage.setItem("dorv.lang",lang);paint();redraw()}));

// ---- header, banner and connection state
let status=null,reachable=true;
function reach(ok){if(reachable!==ok){reachable=ok;header()}}
function header(){
const st=$("state"),tg=$("toggle");
let cls="",key="loading";
if(!reachable){cls="gone";key="sGone"}
else if(status){if(status.connected){cls="on";key="sOn"}else if(status.core_running){cls="half";key="sHalf"}else key="sOff"}
st.className="state "+cls;$("stateText").textContent=t(key);
const on_=status&&reachable&&(status.connected||status.core_running);$("stateName").textContent=on_&&(status.profile_name||status.profile_id)||"";
$("device").textContent=status&&status.device||"";
tg.disabled=!status||!reachable;
const on=status&&(status.connected||status.core_running);
tg.textContent=t(on?"disconnect":"connect");tg.className=on?"":"pri";
const le=status&&status.last_error;
$("banner").hidden=!le;
if(le){$("bStep").textContent=le.step?"["+le.step+"]":"";$("bMsg").textContent=le.message||"";$("bHint").textContent=le.hint||"";$("bHint").hidden=!le.hint}
$("updDot").hidden=!(status&&status.update_available)&&!(upd&&upd.available);
}
function setStatus(s){status=s;header();if(current==="status")drawStatus();if(current==="about")drawAbout()}
async function loadStatus(){try{setStatus(await call("GET","/api/status"));msg($("stErr"),"")}catch(e){if(e.status)msg($("stErr"),e.message,"err");header()}}
$("toggle").addEventListener("click",()=>act($("toggle"),async()=>{
const on=status&&(status.connected||status.core_running);
$("toggle").textContent=t("working");
try{setStatus(on?await call("POST","/api/disconnect"):await call("POST","/api/connect",{}))}
catch(e){await loadStatus();throw e}
}));
$("logout").addEventListener("click",()=>act($("logout"),async()=>{try{await call("POST","/portal/logout")}finally{location.reload()}}));
$("bClose").addEventListener("click",()=>act($("bClose"),async()=>{await call("DELETE","/api/logs/error");if(status)status.last_error=null;header()}));

// ---- tabs
const loaders={status:()=>{seedChart();return loadStatus()},servers:loadServers,settings:loadSettings,config:loadConfig,log:loadLog,about:loadAbout};
let current="",timer=0;
function show(name){
if(!loaders[name])name="status";
current=name;
document.querySelectorAll("[data-tab]").forEach(b=>b.setAttribute("aria-selected",String(b.dataset.tab===name)));
document.querySelectorAll("[role=tabpanel]").forEach(s=>{s.hidden=s.id!=="tab-"+name});
clearInterval(timer);timer=0;
if(name==="status")timer=setInterval(loadStatus,3000);
if(location.hash!=="#"+name)history.replaceState(null,"","#"+name);
loaders[name]();
}
document.querySelectorAll("[data-tab]").forEach(b=>b.addEventListener("click",()=>show(b.dataset.tab)));
function redraw(){header();if(current==="status"&&status)drawStatus();if(current==="servers")drawServers();if(current==="settings")drawDNS();if(current==="about")drawAbout();if(current==="log")drawLog()}

// ---- status and the throughput chart (the last 100 polls: five minutes at 3 s)
const samples=[];
function drawStatus(){
const s=status,st=s.stats||{};
const last=samples[samples.length-1];
if(!last||Date.now()-last.at>1500)samples.push({at:Date.now(),d:Number(st.downlink_rate)||0,u:Number(st.uplink_rate)||0});
if(samples.length>100)samples.shift();
$("rDown").textContent=rate(st.downlink_rate);$("rUp").textContent=rate(st.uplink_rate);
drawChart();
const group=s.target_kind==="group";
dl($("connList"),[["target",s.profile_name||s.profile_id],s.reconnect_required&&["pendingL",t("pendingV")],["mode",s.mode],["uptime",s.connected?dur(s.uptime_seconds):null],
group&&["strategy",s.group_strategy],group&&["members",(s.group_live||[]).join(", ")+(s.group_members?" ("+(s.group_live||[]).length+"/"+s.group_members+")":"")],
["totDown",bytes(st.downlink)],["totUp",bytes(st.uplink)]]);
dl($("devList"),[["lan",s.lan_device],["wan",s.wan_device],["gw",s.wan_gateway],["fw",s.firewall],["core",s.core_version],
["tun",t(s.mode==="redirect"?"notUsed":s.tun_running?"running":"stopped")],["boot",yn(s.auto_connect)]]);
}
function drawChart(){
const W=300,H=90,n=100,max=1.1*Math.max(1024,...samples.map(p=>Math.max(p.d,p.u)));
const path=k=>samples.map((p,i)=>(i?"L":"M")+((n-samples.length+i)*W/(n-1)).toFixed(1)+" "+(H-2-(p[k]/max)*(H-6)).toFixed(1)).join("");
const many=samples.length>1,x0=((n-samples.length)*W/(n-1)).toFixed(1);
$("pDown").setAttribute("d",many?path("d"):"");$("pUp").setAttribute("d",many?path("u"):"");
$("aDown").setAttribute("d",many?path("d")+"L"+W+" "+H+"L"+x0+" "+H+"Z":"");
fill($("grid"),[1,2,3].map(i=>{const l=document.createElementNS("http://www.w3.org/2000/svg","line");l.setAttribute("class","gl");l.setAttribute("x1",0);l.setAttribute("x2",W);l.setAttribute("y1",i*H/4);l.setAttribute("y2",i*H/4);return l}));
$("peak").textContent=t("peak")+": "+rate(Math.max(0,...samples.map(p=>Math.max(p.d,p.u))));
}

// The daemon's own traffic history, when it keeps one, fills the chart at once.
let seeded=false;
async function seedChart(){
if(seeded)return;seeded=true;
try{const r=await call("GET","/api/traffic");const list=(r&&r.samples||[]).slice(-100);
if(list.length&&!samples.length){for(const p of list)samples.push({at:0,d:Number(p.downlink_rate)||0,u:Number(p.uplink_rate)||0});if(current==="status")drawChart()}}catch(_){}
}

// ---- servers
let groups=[],profiles=[],subs=[],editing="",pings={};
async function loadServers(){
const [g,p,s,l]=await Promise.allSettled([call("GET","/api/groups"),call("GET","/api/profiles"),call("GET","/api/subscriptions"),call("GET","/api/latency")]);
groups=g.status==="fulfilled"&&g.value||[];profiles=p.status==="fulfilled"&&p.value||[];subs=s.status==="fulfilled"&&s.value||[];
if(l.status==="fulfilled"&&l.value)latState(l.value);
msg($("gErr"),g.status==="rejected"?g.reason.message:"","err");msg($("pErr"),p.status==="rejected"?p.reason.message:"","err");msg($("sErr"),s.status==="rejected"?s.reason.message:"","err");
if(!status)await loadStatus();
drawServers();
}
const activeID=()=>status&&(status.connected||status.core_running)?status.profile_id:"";
async function connectTo(id,btn){await act(btn,async()=>{setStatus(await call("POST","/api/connect",{id}));drawServers()})}
async function remove(kind,item,inUse,btn){
if(!confirm(t(inUse?"delInUse":"delAsk",item.name||item.id)))return;
await act(btn,async()=>{const r=await call("DELETE","/api/"+kind+"/"+encodeURIComponent(item.id));if(r&&r.reconnect_required)toast(t("reconnectNeeded"));await loadServers()});
}
function drawServers(){
const act_=activeID();
const failed=id=>!$(id).hidden;
fill($("groups"),failed("gErr")?[]:groups.length?groups.map(g=>{
const use=g.id===act_;
return h("li",{},h("div",{cls:"item"},h("div",{cls:"info"},h("span",{cls:"name"},g.name||g.id),use&&h("span",{cls:"tag use"},t("inUse")),
h("span",{cls:"tag"},g.strategy||"leastPing"),h("span",{cls:"tag"},(g.members||[]).length+" "+t("members_n"))),
h("div",{cls:"btns"},h("button",{cls:use?"":"pri",type:"button",on:{click:e=>connectTo(g.id,e.currentTarget)}},t(use?"reconnect":"connect")),
h("button",{cls:"dng",type:"button",on:{click:e=>remove("groups",g,use,e.currentTarget)}},t("del")))));
}):h("li",{cls:"empty"},t("noGroups")));
drawLatencySummary();
fill($("profiles"),failed("pErr")?[]:profiles.length?sortedProfiles().map(p=>{
const use=p.id===act_||groups.some(g=>g.id===act_&&(g.members||[]).includes(p.id));
const tls=p.security==="tls";
const ping=pings[p.id];
const li=h("li",{"data-id":p.id},h("div",{cls:"item"},h("div",{cls:"info"},h("span",{cls:"name"},p.name||p.address),
use&&h("span",{cls:"tag use"},t("inUse")),
tls&&p.allow_insecure&&!p.pinned_cert&&h("span",{cls:"tag risk"},t("insecure")),
p.pin_auto&&h("span",{cls:"tag"},t("autoPin")),
p.pinned_cert&&h("span",{cls:"tag"},t("pinned")),
ping!=null&&h("span",{cls:"tag ping"},ping),
latTags(p.id),
h("span",{cls:"sub"},[p.proto,p.network||"tcp",p.security||"none"].join(" · ")+" — "+p.address+":"+p.port)),
h("div",{cls:"btns"},
h("button",{cls:use?"":"pri",type:"button",on:{click:e=>connectTo(p.id,e.currentTarget)}},t(use?"reconnect":"connect")),
h("button",{type:"button",on:{click:e=>doPing(p,e.currentTarget)}},t("ping")),
tls&&h("button",{type:"button",on:{click:e=>doPin(p,e.currentTarget,false)}},t("pin")),
h("button",{type:"button","aria-expanded":String(editing===p.id),on:{click:()=>{editing=editing===p.id?"":p.id;drawServers()}}},t(editing===p.id?"close":"edit")),
h("button",{cls:"dng",type:"button",on:{click:e=>remove("profiles",p,use,e.currentTarget)}},t("del")))));
if(editing===p.id)li.append(editor(p));
return li;
}):h("li",{cls:"empty"},t("noProfiles")));
fill($("subs"),failed("sErr")?[]:subs.length?subs.map(s=>{const li=h("li",{},h("div",{cls:"item"},h("div",{cls:"info"},h("span",{cls:"name"},s.name||s.url),
s.count!=null&&h("span",{cls:"tag"},s.count+" "+t("profiles").toLowerCase()),
s.refresh_hours>0&&h("span",{cls:"tag"},t("every",s.refresh_hours)),
h("span",{cls:"sub"},s.url+(s.updated?" — "+t("updated")+" "+when(s.updated):"")),
s.last_error&&h("span",{cls:"sub bad"},t("lastFail",when(s.last_refresh))+": "+s.last_error)),
h("div",{cls:"btns"},h("button",{type:"button",on:{click:e=>act(e.currentTarget,async()=>{const r=await call("POST","/api/subscriptions/"+encodeURIComponent(s.id)+"/refresh");toast(r&&r.reconnect_required?t("reconnectNeeded"):t("subDone",r&&r.count||0));await loadServers()})}},t("refreshSub")),
h("button",{type:"button","aria-expanded":String(editing===s.id),on:{click:()=>{editing=editing===s.id?"":s.id;drawServers()}}},t(editing===s.id?"close":"edit")),
h("button",{cls:"dng",type:"button",on:{click:e=>{if(confirm(t("subAsk",s.name||s.url)))act(e.currentTarget,async()=>{await call("DELETE","/api/subscriptions/"+encodeURIComponent(s.id));await loadServers()})}}},t("del")))));
if(editing===s.id)li.append(subEditor(s));
return li}):h("li",{cls:"empty"},t("noSubs")));
}
// ---- latency of every server: TCP connect and the real delay through a temporary core
let latency=null,latSort="order",latLive=false,latMine=false,latTimer=0,latGen=0;
// Fast, slow or failed; the real delay includes a TLS handshake through the server,
// so it is allowed more than a bare connect.
function latClass(ok,ms,slowFrom){return !ok?"lat-bad":ms>=slowFrom?"lat-slow":"lat-fast"}
function latOf(id){return latency&&(latency.servers||[]).find(s=>s.id===id)}
function latTags(id){
const s=latOf(id);if(!s)return null;
// While a test runs, a figure that is neither taken nor failed is still to come.
const tag=(key,ok,ms,err,slowFrom)=>{const wait=latLive&&!ok&&!err;
return h("span",{cls:"tag lat "+(wait?"lat-wait":latClass(ok,ms,slowFrom)),title:ok?null:err||null,"data-fig":key},t(key==="tcp"?"figTCP":"figDelay")+" "+(ok?ms+" ms":wait?"…":t("failed")))};
return [tag("delay",s.delay_ok,s.delay_ms,s.delay_error,400),tag("tcp",s.tcp_ok,s.tcp_ms,s.tcp_error,150)];
}
// Ranks for sorting: measured first by their figure, then the ones without it.
function sortedProfiles(){
if(latSort==="order"||!latency)return profiles;
const key=p=>{const s=latOf(p.id);if(!s)return [3,0];
if(latSort==="tcp")return s.tcp_ok?[0,s.tcp_ms]:[2,0];
return s.delay_ok?[0,s.delay_ms]:s.tcp_ok?[1,s.tcp_ms]:[2,0]};
return profiles.map((p,i)=>[key(p),i,p]).sort((a,b)=>a[0][0]-b[0][0]||a[0][1]-b[0][1]||a[1]-b[1]).map(x=>x[2]);
}
function drawLatencySummary(){
const el=$("latMsg");
if(!latency){msg(el,"");return}
const all=latency.servers||[];
if(latLive){msg(el,t("latProgress",all.filter(s=>s.delay_ok||s.delay_error).length,all.length));return}
const ok=all.filter(s=>s.delay_ok).length;
const f=latency.delay_failure;
msg(el,f?t("latNoCore",f.error)+(f.hint?" — "+f.hint:""):t("latSummary",ok,(latency.servers||[]).length,latency.probe,when(latency.taken_at)),f?"err":"");
}
function latBusy(on){const b=$("latGo");b.disabled=on;b.textContent=t(on?"latRunning":"latAll")}
async function measureAll(){
latBusy(true);latMine=true;latWatch();
try{const r=await call("POST","/api/latency");latStop();latency=r;latLive=false;drawServers()}
catch(e){latStop();if(e.status!==401)toast(e.body&&e.body.hint?e.message+" — "+e.body.hint:e.message,true)}
finally{latMine=false;latBusy(false)}
}
// A test under way, started here, elsewhere or before a reload, is asked after every
// second while the servers tab is open; its figures show as they come, in place, so
// an open editor keeps what is typed into it.
function latWatch(){if(!latTimer)latTimer=setTimeout(latPoll,1000)}
function latStop(){latGen++;clearTimeout(latTimer);latTimer=0}
async function latPoll(){
latTimer=0;if(current!=="servers")return;
const g=latGen;let r;
try{r=await call("GET","/api/latency")}catch(_){if(g===latGen)latWatch();return}
// The answer to this page's own run ends it; an early poll may not see it yet.
if(g!==latGen||!r.running&&latMine)return;
const was=$("latGo").disabled;latState(r);
if(r.running)drawLatTags();else if(was)drawServers();
}
// Takes the state GET /api/latency answers: the run under way or the last report.
function latState(r){
if(r.running){if(r.progress){latency=r.progress;latLive=true}latBusy(true);latWatch();return}
if(r.last)latency=r.last;latLive=false;latBusy(false)
}
function drawLatTags(){
document.querySelectorAll("#profiles li[data-id]").forEach(li=>{
const info=li.querySelector(".info");if(!info)return;
info.querySelectorAll(".tag.lat").forEach(x=>x.remove());
for(const x of latTags(li.dataset.id)||[])info.insertBefore(x,info.querySelector(".sub"));
});
drawLatencySummary();
}
$("latGo").addEventListener("click",measureAll);
$("latSort").addEventListener("change",e=>{latSort=e.target.value;drawServers()});

async function doPing(p,btn){await act(btn,async()=>{const r=await call("GET","/api/profiles/"+encodeURIComponent(p.id)+"/ping");pings[p.id]=r&&r.ok?r.ms+" ms":t("noAnswer");drawServers()})}
async function doPin(p,btn,replace){
await act(btn,async()=>{
try{await call("POST","/api/profiles/"+encodeURIComponent(p.id)+"/fetch-cert"+(replace?"?replace=1":""))}
catch(e){
const b=e.body;
if(e.status!==409||!b||!b.needs_replace)throw e;
const leaf=b.found&&b.found.chain&&b.found.chain[0]||{};
if(!confirm(t("pinAsk",leaf.issuer||"?",leaf.subject||"?",when(leaf.not_before),when(leaf.not_after),b.found&&b.found.pin||"?",b.nature&&b.nature.note||"")))return;
return doPin(p,null,true);
}
toast(t("pinned_ok"));await loadServers();
});
}
// A subscription's refresh interval, user agent and extra headers.
function subEditor(s){
const hours=h("input",{type:"number",min:"0",max:"8760",value:s.refresh_hours||0});
const ua=h("input",{type:"text",value:s.user_agent||"",autocomplete:"off",spellcheck:"false"});
const hdrs=h("textarea",{rows:"3",autocomplete:"off",spellcheck:"false"});hdrs.value=(s.headers||[]).join("\n");
const out=h("span",{cls:"msg"});
const f=h("form",{cls:"edit"},h("label",{},t("refreshH"),hours),h("label",{},t("userAgent"),ua),h("label",{},t("headersL"),hdrs),
h("div",{cls:"row"},h("button",{cls:"pri",type:"submit"},t("save")),out));
f.addEventListener("submit",ev=>{ev.preventDefault();act(f.querySelector("[type=submit]"),async()=>{
const ns={...s,refresh_hours:Number(hours.value)||0,user_agent:ua.value.trim(),headers:hdrs.value.split("\n").map(l=>l.trim()).filter(l=>l)};
try{await call("PUT","/api/subscriptions/"+encodeURIComponent(s.id),ns);editing="";toast(t("saved"));await loadServers()}
catch(e){msg(out,e.message,"err")}
})});
return f;
}
const FIELDS=[["name","text"],["address","text"],["port","number"],["sni","text"],["network",["tcp","ws","grpc","h2","xhttp","kcp","quic"]],["security",["none","tls","reality"]],
["path","text"],["host","text"],["flow","text"],["fingerprint",["","chrome","firefox","safari","ios","edge","qq","hellogolang"]],["uuid","text"],["password","password"],["public_key","text"],["short_id","text"]];
const isIP=s=>/^\d{1,3}(\.\d{1,3}){3}$/.test(s)||s.includes(":");
function editor(p){
const f=h("form",{cls:"edit"});
const inputs={};
for(const [k,kind] of FIELDS){
let el;
if(Array.isArray(kind)){el=h("select",{name:k},kind.map(v=>h("option",{value:v},k==="fingerprint"&&(v===""||v==="hellogolang")?t(v?"fpOwn":"fpDefault"):v)));el.value=p[k]||(k==="security"?"none":k==="network"?"tcp":"")}
else el=h("input",{name:k,type:kind,value:p[k]??"",autocomplete:"off",spellcheck:"false"});
inputs[k]=el;f.append(h("label",{},k,el));
}
const pinBox=h("input",{type:"checkbox",name:"pin_auto"});pinBox.checked=!!p.pin_auto;
const pinRow=h("label",{cls:"sw"},pinBox,t("pinAutoL"));
// pin_auto is for a TLS server whose name TLS cannot check: the SNI, or the address
// without one, is empty or an IP address.
const upd=()=>{const name=inputs.sni.value.trim()||inputs.address.value.trim();pinRow.hidden=!(inputs.security.value==="tls"&&(!name||isIP(name)))};
f.addEventListener("input",upd);upd();
let clear=false;
const clr=h("button",{type:"button",disabled:!p.pinned_cert,on:{click:e=>{clear=true;e.currentTarget.disabled=true}}},t("clearPin"));
const out=h("span",{cls:"msg"});
f.append(h("div",{cls:"row"},pinRow),h("div",{cls:"row"},h("button",{cls:"pri",type:"submit"},t("save")),clr,out));
f.addEventListener("submit",ev=>{ev.preventDefault();act(f.querySelector("[type=submit]"),async()=>{
const np={...p};
for(const [k,kind] of FIELDS){const v=inputs[k].value;np[k]=kind==="number"?Number(v):(k==="security"&&v==="none"?"":v)}
np.pin_auto=!pinRow.hidden&&pinBox.checked;
if(clear)np.pinned_cert="";
try{const r=await call("PUT","/api/profiles/"+encodeURIComponent(p.id),np);editing="";if(r&&r.reconnect_required)toast(t("reconnectNeeded"));else toast(t("saved"));await loadServers()}
catch(e){msg(out,e.message,"err")}
})});
return f;
}
$("importForm").addEventListener("submit",ev=>{ev.preventDefault();act(ev.submitter,async()=>{
try{const r=await call("POST","/api/profiles/import",{uri:$("importText").value});msg($("importMsg"),t("imported",r.imported,r.skipped),"ok");$("importText").value="";await loadServers()}
catch(e){msg($("importMsg"),e.message,"err")}
})});
$("subForm").addEventListener("submit",ev=>{ev.preventDefault();act(ev.submitter,async()=>{
try{const r=await call("POST","/api/subscriptions",{url:$("subURL").value,name:$("subName").value});msg($("subMsg"),t("subDone",r&&r.count||0),"ok");$("subURL").value="";$("subName").value="";await loadServers()}
catch(e){msg($("subMsg"),e.message,"err")}
})});

// ---- settings
const PUBLIC=[["Cloudflare","1.1.1.1"],["Google","8.8.8.8"],["Quad9","9.9.9.9"]];
const presets=()=>[["system",t("system")],...PUBLIC.flatMap(([n,ip])=>[[ip,n+" — "+t("plain")],["tls://"+ip,n+" — "+t("dot")],["https://"+ip+"/dns-query",n+" — "+t("doh")]]),["",t("custom")]];
let settings=null;
async function loadSettings(){
try{const d=await call("GET","/api/config");settings=d.settings||{};msg($("setErr"),"");drawSettings()}catch(e){msg($("setErr"),e.message,"err")}
await loadDevices();
}
function drawSettings(){
const s=settings;
document.querySelectorAll("input[name=mode]").forEach(r=>{r.checked=r.value===(s.mode||"redirect")});
$("dnsMode").value=s.dns_mode==="off"?"off":"redirect";
$("autoConnect").checked=!!s.auto_connect;$("blockQuic").checked=!!s.block_quic;$("proxyRouter").checked=!!s.proxy_router;$("allowLan").checked=!!s.allow_lan;
drawDNS(s.dns||"system");
$("devDefault").value=s.device_default==="direct"?"direct":"";
}
function drawDNS(value){
if(value===undefined)value=$("dnsPick").value||$("dnsCustom").value;
const known=presets().some(([v])=>v&&v===value);
fill($("dnsPick"),presets().map(([v,l])=>h("option",{value:v},l)));
$("dnsPick").value=known?value:"";
if(!known)$("dnsCustom").value=value;
rows();
}
function rows(){
$("dnsRow").hidden=$("dnsMode").value==="off";
$("dnsCustom").hidden=$("dnsPick").value!=="";
const mode=(document.querySelector("input[name=mode]:checked")||{}).value;
$("quicRow").hidden=mode!=="redirect";
}
$("setForm").addEventListener("change",rows);
$("setForm").addEventListener("submit",ev=>{ev.preventDefault();act(ev.submitter,async()=>{
const body={mode:(document.querySelector("input[name=mode]:checked")||{}).value,dns_mode:$("dnsMode").value,dns:$("dnsPick").value||$("dnsCustom").value.trim(),
auto_connect:$("autoConnect").checked,block_quic:$("blockQuic").checked,proxy_router:$("proxyRouter").checked,allow_lan:$("allowLan").checked};
msg($("setMsg"),t("working"));
try{
const r=await call("PUT","/api/settings",body);
if(r.settings){settings=r.settings;drawSettings()}
if(r.error)msg($("setMsg"),r.error,"err");
else msg($("setMsg"),t(r.unchanged?"unchanged":r.reconnected?"savedRe":"saved"),"ok");
if(r.reconnected)loadStatus();
}catch(e){msg($("setMsg"),e.message,"err")}
})});

// ---- LAN devices with a policy of their own
let devices=[];
async function loadDevices(){try{devices=await call("GET","/api/devices")||[];msg($("devErr"),"")}catch(e){devices=[];msg($("devErr"),e.message,"err")}drawDevices()}
function saved(r){toast(t(r&&r.reconnect_required?"reconnectNeeded":"saved"))}
function drawDevices(){
fill($("devices"),devices.length?devices.map(d=>{
const pol=h("select",{"aria-label":d.name||d.address,on:{change:e=>act(e.currentTarget,async()=>{saved(await call("PUT","/api/devices/"+encodeURIComponent(d.id),{...d,policy:e.target.value}));await loadDevices()})}},
["direct","proxy","default"].map(p=>h("option",{value:p},t("pol_"+p))));
pol.value=d.policy||"default";
return h("li",{"data-id":d.id},h("div",{cls:"item"},h("div",{cls:"info"},h("span",{cls:"name"},d.name||d.address),d.name&&h("span",{cls:"sub"},d.address)),
h("div",{cls:"btns"},pol,h("button",{cls:"dng",type:"button",on:{click:e=>{if(confirm(t("delAsk",d.name||d.address)))act(e.currentTarget,async()=>{saved(await call("DELETE","/api/devices/"+encodeURIComponent(d.id)));await loadDevices()})}}},t("del")))));
}):h("li",{cls:"empty"},t("noDevices")));
}
$("devForm").addEventListener("submit",ev=>{ev.preventDefault();act(ev.submitter,async()=>{
saved(await call("POST","/api/devices",{address:$("devAddr").value.trim(),name:$("devName").value.trim(),policy:$("devPolicy").value}));
$("devForm").reset();await loadDevices()})});
$("devDefault").addEventListener("change",e=>act(e.currentTarget,async()=>{
const r=await call("PUT","/api/settings",{device_default:e.target.value});
if(r.settings){settings=r.settings;drawSettings()}
if(r.error)toast(r.error,true);else toast(t(r.unchanged?"unchanged":r.reconnected?"savedRe":"saved"));
if(r.reconnected)loadStatus()}));
$("pwForm").addEventListener("submit",ev=>{ev.preventDefault();act(ev.submitter,async()=>{
if($("pwNew").value!==$("pwAgain").value){msg($("pwMsg"),t("pwMismatch"),"err");return}
try{await call("POST","/portal/password",{current:$("pwCur").value,password:$("pwNew").value},true);$("pwForm").reset();msg($("pwMsg"),t("pwDone"),"ok")}
catch(e){msg($("pwMsg"),e.message,"err")}
})});

// ---- configuration document
async function loadConfig(){try{$("cfgText").value=JSON.stringify(await call("GET","/api/config"),null,2);msg($("cfgMsg"),"")}catch(e){msg($("cfgMsg"),e.message,"err")}}
function problems(e){return e.body&&Array.isArray(e.body.problems)&&e.body.problems.length?e.body.problems.join(" · "):e.message}
$("cfgCheck").addEventListener("click",e=>act(e.currentTarget,async()=>{
try{await call("PUT","/api/config?check=1",$("cfgText").value);msg($("cfgMsg"),t("cfgOk"),"ok")}catch(x){msg($("cfgMsg"),problems(x),"err")}
}));
$("cfgSave").addEventListener("click",e=>{if(!confirm(t("cfgAsk")))return;act(e.currentTarget,async()=>{
try{const r=await call("PUT","/api/config",$("cfgText").value);if(r&&r.config)$("cfgText").value=JSON.stringify(r.config,null,2);msg($("cfgMsg"),t("cfgSaved"),"ok")}catch(x){msg($("cfgMsg"),problems(x),"err")}
})});
$("cfgLoad").addEventListener("click",e=>act(e.currentTarget,loadConfig));

// ---- log
let logEntries=[];
async function loadLog(){
try{const r=await call("GET","/api/logs?limit=200&level="+encodeURIComponent($("logLevel").value));logEntries=(r.entries||[]).slice().reverse();msg($("logErr"),"");drawLog()}
catch(e){msg($("logErr"),e.message,"err")}
}
function drawLog(){
fill($("logList"),logEntries.length?logEntries.map(e=>h("li",{cls:"lv-"+e.level},h("time",{},when(e.time)),h("span",{cls:"src"},e.source),e.step?"["+e.step+"] ":"",e.message)):h("li",{cls:"empty"},t("noLog")));
}
$("logLevel").addEventListener("change",loadLog);
$("logLoad").addEventListener("click",e=>act(e.currentTarget,loadLog));

// ---- about and updates (the update state every 60 s, and on opening)
let upd=null,updError="";
async function loadUpdate(){try{upd=await call("GET","/api/update");updError=""}catch(e){upd=null;updError=e.message}header();if(current==="about")drawAbout()}
async function loadAbout(){if(!status)loadStatus();await loadUpdate()}
function drawAbout(){
const s=status||{},u=upd||{};
let state=t("updUnknown");
if(u.available)state=t(u.installable?"updAvail":"updAvailNo",u.latest);else if(u.checked_at)state=t("updNone");
dl($("aboutList"),[["version",s.version||u.current],["coreVersion",s.core_version],["updState",state],u.latest&&["latest",u.latest],["checkedAt",when(u.checked_at)]]);
msg($("updErr"),updError||u.check_error||"","err");
$("updInstall").hidden=!(u.available&&u.installable);
}
$("updCheck").addEventListener("click",e=>act(e.currentTarget,async()=>{upd=await call("POST","/api/update/check",{});updError="";header();drawAbout()}));
$("updInstall").addEventListener("click",e=>{if(!confirm(t("updAsk")))return;act(e.currentTarget,async()=>{
await call("POST","/api/update/install",{});msg($("updMsg"),t("updStarted"),"ok");
setTimeout(()=>{loadStatus();loadUpdate()},12000);
})});

paint();
loadStatus();
loadUpdate();
setInterval(loadUpdate,60000);
show((location.hash||"").slice(1));
